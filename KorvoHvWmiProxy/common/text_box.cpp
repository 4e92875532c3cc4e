/*
 * Collects cut text lines and prints them as a frame with the trailer below it. Cutting on entry
 * is what lets Print() pad without checking lengths.
 */
#include "KorvoHvWmiProxy/common/text_box.h"

#include <iostream>

namespace util {
namespace {

// Keeps width_ - 4 positive, as it is cast to an unsigned size.
constexpr int kMinWidth = 16;

}  // namespace

CTextBox::CTextBox(int width, const std::string& title) : width_(width < kMinWidth ? kMinWidth : width) {
    const auto room = static_cast<std::size_t>(width_ - 4);
    title_ = title.size() > room ? title.substr(room) : title;
    if (title_.size() > room) title_.resize(room);  // keeps the frame even for very long titles
}

std::string CTextBox::Cut(const std::string& text) const {
    return text.substr(0, static_cast<std::size_t>(width_ - 4));
}

void CTextBox::AddLine(const std::string& text) { lines_.push_back(Cut(text)); }

void CTextBox::AddTrailer(const std::string& text) { trailer_.push_back(Cut(text)); }

std::ostream& CTextBox::Print() const { return Print(std::cout); }

std::ostream& CTextBox::Print(std::ostream& out) const {
    const auto inner = static_cast<std::size_t>(width_ - 2);
    // The text must not exceed inner - 2, or the unsigned padding would wrap. At width 16, inner
    // is 14 and a text of 5 gets 7 blanks: 2 + 5 + 7 + 2 = 16.
    auto framed = [&](const std::string& text) {
        out << "| " << text << std::string(inner - 2 - text.size(), ' ') << " |" << std::endl;
    };
    out << "." << std::string(inner, '-') << "." << std::endl;
    framed(title_);
    if (!lines_.empty()) {
        out << "|" << std::string(inner, '-') << "|" << std::endl;
        for (const auto& line : lines_) framed(line);
    }
    out << "'" << std::string(inner, '-') << "'" << std::endl;
    for (const auto& line : trailer_) out << line << std::endl;
    out << std::endl;
    return out;
}

}  // namespace util
