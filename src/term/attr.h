#pragma once

#include <cstdint>

namespace quobel::term {

// A cell attribute: one of the basic colours in the low byte, optionally with
// AttrBold. The numbering starts at 1 for black so that 0 can stand for the
// terminal's own default colour.
using Attr = uint16_t;

inline constexpr Attr ColorDefault = 0;
inline constexpr Attr ColorBlack = 1;
inline constexpr Attr ColorRed = 2;
inline constexpr Attr ColorGreen = 3;
inline constexpr Attr ColorYellow = 4;
inline constexpr Attr ColorBlue = 5;
inline constexpr Attr ColorMagenta = 6;
inline constexpr Attr ColorCyan = 7;
inline constexpr Attr ColorWhite = 8;

inline constexpr Attr AttrBold = 0x0200;

inline constexpr Attr ColorOf(Attr a) { return a & 0x00FF; }
inline constexpr bool IsBold(Attr a) { return (a & AttrBold) != 0; }

}  // namespace quobel::term
