#pragma once
// The adaptor's own HRESULTs: severity error, facility 0x58. Which of them the
// peer also hears through OnAdaptorError is said beside each.

#include <windows.h>

enum VornAdaptorError : HRESULT {
    E_VORN_KELM_TYPE_NOT_SET = static_cast<HRESULT>(0x80580001UL),       // told; never returned
    E_VORN_CREATE_INSTANCE_FAILED = static_cast<HRESULT>(0x80580002UL),  // told; never returned
    E_VORN_REGISTRATION_FAILED = static_cast<HRESULT>(0x80580003UL),     // told; never returned
    E_VORN_NOT_CONNECTED = static_cast<HRESULT>(0x80580004UL),           // never told
    E_VORN_CALL_FAILED = static_cast<HRESULT>(0x80580005UL),             // told
    E_VORN_POLICY_INFO_PARSE = static_cast<HRESULT>(0x80580006UL),       // told
    E_VORN_POLICY_CONTENT_EMPTY = static_cast<HRESULT>(0x80580007UL),    // told
    E_VORN_CONNECT_CRITICAL = static_cast<HRESULT>(0x80580008UL),        // told
    E_VORN_MONITOR_RUNNING = static_cast<HRESULT>(0x80580009UL),         // told
    E_VORN_ALREADY_STOPPED = static_cast<HRESULT>(0x8058000AUL),         // told
    E_VORN_NO_INTERFACE = static_cast<HRESULT>(0x8058000BUL),            // never told
    E_VORN_INVALID_ARGUMENT = static_cast<HRESULT>(0x8058000CUL),        // told, except by Init
    E_VORN_PROVIDER_INFO = static_cast<HRESULT>(0x8058000DUL),           // told
    E_VORN_MESSAGE_NOT_ROUTABLE = static_cast<HRESULT>(0x8058000EUL),    // told
    E_VORN_MESSAGE_NOT_SUPPORTED = static_cast<HRESULT>(0x8058000FUL),   // told
    E_VORN_REQUEST_BUILD_FAILED = static_cast<HRESULT>(0x80580011UL),    // told
    E_VORN_NO_CONTEXT = static_cast<HRESULT>(0x80580013UL),              // never told
    E_VORN_PAYLOAD_SEND_FAILED = static_cast<HRESULT>(0x80580015UL),     // told
};
