/*
 * Declares the program's version string as a compile-time constant.
 */
#pragma once

namespace tovo::config {

inline constexpr const char* VERSION = "0.8.7";

} // namespace tovo::config
