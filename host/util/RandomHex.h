// Random names made of hexadecimal digits, from the kernel's random source:
// never a generator's state, which processes forked from one run would share,
// so two runs never draw the same name.
#pragma once

#include <cstddef>
#include <string>

// Sets `*hex` to `digits` random lowercase hexadecimal digits (an even
// number). False with errno set when the kernel gives no random bytes.
bool RandomHex(size_t digits, std::string* hex);
