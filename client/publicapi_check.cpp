// The hosts' header declares the exported classes and BlyStr a second time,
// without the library's state: it must stay the library's in size, alignment
// and method signatures, or every host breaks. Compiled into the library, so
// that drift fails the build.
#include "client/ka_vorn_communicator.h"
#include "client/servercommunicator.h"
#include "common/blystr.h"

#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace host_view {
#undef ORVACOM_CLASS
#define ORVACOM_CLASS
#include "include/blystr_host.h"
#include "include/orvaclientcom_classes.h"
}  // namespace host_view

namespace {

// Compares size and alignment only. Two fields of equal size that trade places pass unnoticed, so
// a type whose fields both sides reach by offset needs offsetof checks as well.
template <typename Library, typename Host>
constexpr bool kSameShape = sizeof(Library) == sizeof(Host) && alignof(Library) == alignof(Host);

static_assert(kSameShape<ServerCommunicator, host_view::ServerCommunicator>, "hosts' ServerCommunicator");
static_assert(kSameShape<KA_VORN_Communicator, host_view::KA_VORN_Communicator>, "hosts' KA_VORN_Communicator");
static_assert(kSameShape<BlyStr, host_view::BlyStr>, "hosts' BlyStr");
static_assert(kSameShape<BlyStrHeader, host_view::BlyStrHeader>, "hosts' BlyStr header");
// Catches what the size check above cannot: a reordered header of the same total size would have a
// host read one field as another.
static_assert(offsetof(BlyStrHeader, refs) == offsetof(host_view::BlyStrHeader, refs), "hosts' BlyStr header");
static_assert(offsetof(BlyStrHeader, length) == offsetof(host_view::BlyStrHeader, length), "hosts' BlyStr header");
static_assert(offsetof(BlyStrHeader, capacity) == offsetof(host_view::BlyStrHeader, capacity), "hosts' BlyStr header");

// Copying is as the library's, so a host never copies the state bytewise.
static_assert(std::is_copy_constructible_v<KA_VORN_Communicator> ==
              std::is_copy_constructible_v<host_view::KA_VORN_Communicator>);
// Unlike the equality test above, this fixes the answer: a copy constructor added to both
// declarations alike would still fail the build.
static_assert(!std::is_copy_constructible_v<ServerCommunicator> &&
              !std::is_copy_constructible_v<host_view::ServerCommunicator>);
static_assert(!std::is_default_constructible_v<ServerCommunicator> &&
              !std::is_default_constructible_v<host_view::ServerCommunicator>);

// A public method of the hosts' class is the library's, with the same type.
template <typename Method>
struct Signature;
// Strips the class from a method pointer type, so that methods of two distinct classes can compare
// equal. For example, void (ServerCommunicator::*)(char*) gives void(char*).
template <typename Class, typename Result, typename... Args>
struct Signature<Result (Class::*)(Args...)> {
    using type = Result(Args...);
};
template <typename Method>
using SignatureOf = typename Signature<Method>::type;

// Function is a plain function type: with void() this is void (Class::*)().
template <typename Class, typename Function>
using MethodOf = Function Class::*;

// The static_cast does the real checking: it compiles only if the class has an accessible method
// of that name with the given parameters and result. A const method would not match these types.
// The leading :: selects the library's class over the one in host_view.
#define ORVA_SAME_METHOD(cls, name, type) \
    static_assert(std::is_same_v< \
                      SignatureOf<decltype(static_cast<MethodOf<::cls, type>>(&::cls::name))>, \
                      SignatureOf<decltype(static_cast<MethodOf<host_view::cls, type>>(&host_view::cls::name))>>, \
                  #cls "::" #name)

// The commas inside a type's parentheses do not split the macro's arguments.
ORVA_SAME_METHOD(ServerCommunicator, PrepareMessageHeader, TiXmlElement*(TiXmlDocument*));
ORVA_SAME_METHOD(ServerCommunicator, Send, bool(const TiXmlDocument&, bool));
ORVA_SAME_METHOD(ServerCommunicator, SendWithResponse, bool(const TiXmlDocument&, TiXmlDocument*, bool));
ORVA_SAME_METHOD(ServerCommunicator, Lock, void());
ORVA_SAME_METHOD(ServerCommunicator, ReadMessage, bool(char**, unsigned int*, bool));
ORVA_SAME_METHOD(ServerCommunicator, FreeMessage, void(char*));
ORVA_SAME_METHOD(ServerCommunicator, Unlock, void());
// Respond is overloaded, so each overload has its own line; the type given picks which one is
// meant.
ORVA_SAME_METHOD(ServerCommunicator, Respond, void(TiXmlDocument*));
ORVA_SAME_METHOD(ServerCommunicator, Respond, void(const char*));
ORVA_SAME_METHOD(ServerCommunicator, Update, void());

// The list is kept by hand: a method added to the classes is compared only once it has a line
// here.
ORVA_SAME_METHOD(KA_VORN_Communicator, SendMessageAndDoNotWaitForReply, void(const char*));
ORVA_SAME_METHOD(KA_VORN_Communicator, SendMessageAndWaitForReply, const char*(const char*));
ORVA_SAME_METHOD(KA_VORN_Communicator, LockMessage, const char*());
ORVA_SAME_METHOD(KA_VORN_Communicator, UnlockMessage, void());
ORVA_SAME_METHOD(KA_VORN_Communicator, SetResponse, void(const char*));
ORVA_SAME_METHOD(KA_VORN_Communicator, LockResponse, const char*());
ORVA_SAME_METHOD(KA_VORN_Communicator, UnlockResponse, void());

#undef ORVA_SAME_METHOD

}  // namespace
