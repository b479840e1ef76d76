// libre's buffer and memory headers, made safe to include from C++.
// Without HAVE_STDBOOL_H libre's type header redefines bool, true and false
// as macros, which breaks C++ code that follows it.
#pragma once

#ifndef HAVE_STDBOOL_H
#define HAVE_STDBOOL_H 1
#endif
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// libre's headers carry no C++ linkage block of their own.
extern "C" {
#include <re_types.h>
#include <re_mem.h>
#include <re_mbuf.h>
}
