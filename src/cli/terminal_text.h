#pragma once
// Text from files, the service or agents made safe to write to a terminal: nothing in
// it can move the cursor, change colours, set the title or otherwise speak to the
// terminal itself.
#include <string>
#include <string_view>

namespace zun::cli {

// `text` with every C0 control character, DEL and C1 control character replaced:
// tab, line feed, vertical tab, form feed and carriage return by a space (a line feed
// is kept when `keep_line_feeds`), the others by U+FFFD. Bytes that are not valid
// UTF-8 become U+FFFD too (a lone 0x9B would otherwise start a sequence on terminals
// that read 8-bit controls).
std::string terminal_text(std::string_view text, bool keep_line_feeds = false);

}  // namespace zun::cli
