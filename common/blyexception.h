#pragma once
#include <windows.h>
#include <exception>

// An HRESULT with a message of at most 255 characters.
class CBlyException : public std::exception {
public:
    // Sets hr and builds the message (see BuildMessage).
    explicit CBlyException(HRESULT hr, const char* text = nullptr, bool withSystemText = true);
    CBlyException(const CBlyException&) = default;
    CBlyException& operator=(const CBlyException&) = default;
    ~CBlyException() override;

    const char* what() const noexcept override;
    HRESULT hr() const { return m_hr; }

    // The text (null: none), followed with withSystemText by the system's
    // description of hr; without it a null text reads "Unknown exception.".
    void BuildMessage(const char* text, bool withSystemText);

protected:
    HRESULT m_hr;
    char m_message[256];
};

// What every failed string allocation throws; hr is always E_OUTOFMEMORY.
class CBlyMemoryException : public CBlyException {
public:
    CBlyMemoryException();
    CBlyMemoryException(const CBlyMemoryException&) = default;
    CBlyMemoryException& operator=(const CBlyMemoryException&) = default;
    ~CBlyMemoryException() override;
};
