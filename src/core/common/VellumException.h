#pragma once

#include <exception>
#include <string>

// The exception of the legacy side and of the foundation utilities: a message and a code.
class VellumException : public std::exception {
public:
    explicit VellumException(std::string message, int code = 0)
        : mMessage(std::move(message)), mCode(code) {}
    const char* what() const noexcept override { return mMessage.c_str(); }
    int code() const noexcept { return mCode; }

private:
    std::string mMessage;
    int mCode;
};
