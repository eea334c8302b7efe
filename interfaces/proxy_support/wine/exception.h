/*
 * The frame primitives widl's proxy code expects (it includes this header by
 * this name), for a mingw-w64 i686 build, which has no __try. The proxy code
 * itself keeps its frame on the thread's SEH chain and decides what runs; this
 * header only pushes and pops the frame, saves and restores the context of
 * the proxy function, and unwinds the chain before jumping back into it.
 */
#ifndef ORVA_PROXY_EXCEPTION_H
#define ORVA_PROXY_EXCEPTION_H

#include <windows.h>

#ifndef _M_IX86
#ifndef __i386__
#error "the proxy frames are written for i686 only"
#endif
#endif

#ifndef EH_NONCONTINUABLE
#define EH_NONCONTINUABLE 0x01
#endif
#ifndef EH_UNWINDING
#define EH_UNWINDING 0x02
#endif
#ifndef EH_EXIT_UNWIND
#define EH_EXIT_UNWIND 0x04
#endif
#ifndef EH_NESTED_CALL
#define EH_NESTED_CALL 0x10
#endif

/* The IUnknown part of every proxy's table; rpcrt4 exports them, mingw-w64's
 * rpcproxy.h does not declare them. */
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown *This, REFIID riid, void **ppvObject);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown *This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown *This);

/* The five words gcc's __builtin_setjmp keeps: frame, resume address, stack. */
typedef struct {
    void *reg[5];
} __wine_jmp_buf;

/* A macro, so that the context saved is that of the proxy function itself. */
#define __wine_setjmpex(buf, frame) ((void)(frame), __builtin_setjmp((buf)->reg))

static inline void __attribute__((noreturn)) __wine_longjmp(__wine_jmp_buf *buf, int retval)
{
    (void)retval;
    __builtin_longjmp(buf->reg, 1);
}

static inline EXCEPTION_REGISTRATION_RECORD *__wine_get_frame(void)
{
    return (EXCEPTION_REGISTRATION_RECORD *)((NT_TIB *)NtCurrentTeb())->ExceptionList;
}

static inline EXCEPTION_REGISTRATION_RECORD *__wine_push_frame(EXCEPTION_REGISTRATION_RECORD *frame)
{
    NT_TIB *tib = (NT_TIB *)NtCurrentTeb();
    frame->Next = (EXCEPTION_REGISTRATION_RECORD *)tib->ExceptionList;
    tib->ExceptionList = (struct _EXCEPTION_REGISTRATION_RECORD *)frame;
    return frame->Next;
}

static inline EXCEPTION_REGISTRATION_RECORD *__wine_pop_frame(EXCEPTION_REGISTRATION_RECORD *frame)
{
    NT_TIB *tib = (NT_TIB *)NtCurrentTeb();
    tib->ExceptionList = (struct _EXCEPTION_REGISTRATION_RECORD *)frame->Next;
    return frame->Next;
}

/* Calls the handlers of the frames above ours for their unwinding (RtlUnwind
 * stops at ours and returns), then target, which jumps back into the proxy. */
static inline void __attribute__((noreturn)) __wine_rtl_unwind(EXCEPTION_REGISTRATION_RECORD *frame,
                                                               EXCEPTION_RECORD *record, void (*target)(void))
{
    RtlUnwind(frame, NULL, record, NULL);
    target();
    for (;;) {
    }
}

#endif /* ORVA_PROXY_EXCEPTION_H */
