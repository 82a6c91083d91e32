// The exception barrier of the C interface and the application object: no exception leaves them.
#pragma once

#include <cstdint>
#include <exception>

#include "zamu_bilta.h"

// "Errorcode = 0x8 catchinfo = <what>", or without the text for an unknown exception.
void logException(const std::exception& e);
void logUnknownException();

// Runs fn; an exception is logged and becomes BILTA_ERR_EXCEPTION.
template <typename Fn>
int32_t exceptionBarrier(Fn&& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        logException(e);
    } catch (...) {
        logUnknownException();
    }
    return BILTA_ERR_EXCEPTION;
}
