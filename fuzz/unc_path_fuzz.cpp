// Network paths as the share impersonation finds the share of a file path,
// and remote names as a share connection takes them. Whatever the text: a
// parsed share path has parts without separators and a root made of them,
// which a share connection takes as naming the same server and share; a
// remote name that a connection takes (but "\\?\..." forms) names the same
// server and share as the share path read from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Basekit/ctx/share_impersonation.h"
#include "Pal/netapi/netuse.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool HasSeparator(const std::u16string& part) { return part.find_first_of(u"\\/") != std::u16string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

    const auto path = win::ParseSharePath(text);
    if (path) {
        Check(!HasSeparator(path->server));
        std::u16string root = u"\\\\" + path->server;
        if (path->share) {
            Check(!HasSeparator(*path->share));
            root += u"\\" + *path->share;
        }
        Check(path->root == root);
        // The share connection of a share context is made for this root.
        std::u16string server, share;
        if (path->share && !path->server.empty() && root.size() <= 1024) {
            Check(pal::netapi::ParseUseRemote(root, server, share));
            Check(server == path->server && share == *path->share);
        }
    }

    std::u16string server, share;
    if (pal::netapi::ParseUseRemote(text, server, share)) {
        Check(!server.empty() && !HasSeparator(server));
        Check(!HasSeparator(share));
        Check(text == u"\\\\" + server + (share.empty() ? u"" : u"\\" + share));
        if (server != u"?") {
            Check(path.has_value());
            Check(path->server == server);
            Check(path->share.value_or(u"") == share);
        }
    }
    return 0;
}
