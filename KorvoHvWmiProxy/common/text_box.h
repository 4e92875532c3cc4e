#pragma once
// A framed block of text lines for the console:
//
//   .------------------.
//   | Title            |
//   |------------------|
//   | a body line      |
//   '------------------'
//   a trailer line
//
// Every framed line is exactly `width` characters; texts longer than width - 4
// are cut on entry.
#include <ostream>
#include <string>
#include <vector>

namespace util {

class CTextBox {
public:
    // A width below 16 becomes 16. A title longer than width - 4 loses its
    // first width - 4 characters.
    CTextBox(int width, const std::string& title);

    void AddLine(const std::string& text);
    void AddTrailer(const std::string& text);

    // Writes the box, the trailer lines and an empty line, each line flushed.
    std::ostream& Print() const;
    std::ostream& Print(std::ostream& out) const;

private:
    std::string Cut(const std::string& text) const;

    int width_;
    std::string title_;
    std::vector<std::string> lines_;
    std::vector<std::string> trailer_;
};

}  // namespace util
