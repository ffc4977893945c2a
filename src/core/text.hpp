#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovo {

// Removes leading and trailing white space and line terminators, Unicode spaces included
// (the same set a browser's String#trim removes).
std::string trim(std::string_view s);
std::string trimStart(std::string_view s);
std::string trimEnd(std::string_view s);
std::string toLowerAscii(std::string_view s);
// Unicode-aware lower case of UTF-8 text.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles);
// `word` (one word or a phrase) occurs in `s` as a whole: not inside a longer word, number, path
// or file name ("429" is not in "142900", "model" not in "src/model.rs"). Case-sensitive.
bool containsWord(std::string_view s, std::string_view word);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);

// Splits at every occurrence of sep (empty pieces kept).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits at LF, dropping a CR before it.
std::vector<std::string> splitLines(std::string_view s);
// The lines of splitLines that are not empty.
std::vector<std::string> nonEmptyLines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// UTF-8 handling. Invalid sequences become U+FFFD.
bool isValidUtf8(std::string_view s);
std::string sanitizeUtf8(std::string_view s);
// Number of Unicode code points ("characters" in our limits and paddings).
size_t charCount(std::string_view s);
// The first / last n code points.
std::string firstChars(std::string_view s, size_t n);
std::string lastChars(std::string_view s, size_t n);
// Pads with spaces on the right to `width` code points.
std::string padEnd(std::string_view s, size_t width);
// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t cp);
// Decodes UTF-8 into code points (invalid bytes become U+FFFD).
std::u32string decodeUtf8(std::string_view s);
std::string encodeUtf8(std::u32string_view s);

} // namespace tovo
