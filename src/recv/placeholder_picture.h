// The built-in picture a receiver decodes in place of a stream that no codec can take.
#pragma once

#include <cstdint>
#include <span>

namespace zav::reference::recv {

constexpr int32_t placeholder_width = 1920;
constexpr int32_t placeholder_height = 1080;

// A Kestrel "KSQ2" frame of placeholder_width x placeholder_height, progressive.
std::span<const uint8_t> placeholder_picture();

}  // namespace zav::reference::recv
