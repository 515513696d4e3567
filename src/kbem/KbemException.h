#pragma once

#include <exception>
#include <string>

// A KBEM message or descriptor text that cannot be read at all.
class KbemException : public std::exception {
public:
    explicit KbemException(std::string message, int code = 0)
        : mMessage(std::move(message)), mCode(code) {}
    const char* what() const noexcept override { return mMessage.c_str(); }
    int code() const noexcept { return mCode; }

private:
    std::string mMessage;
    int mCode;
};
