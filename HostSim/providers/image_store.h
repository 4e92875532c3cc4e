#pragma once
// The virtual hard disk images of the host: files under the host root named by
// drive paths ("X:\..."), with what the host knows of those it made (type,
// sizes, format, parent). The image service makes and reads them; the
// checkpoints put a machine on a differencing image and merge it back.
// Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hostsim {

class ImageStore {
public:
    // Hyper-V's image types and formats.
    static constexpr std::uint16_t kFixed = 2;
    static constexpr std::uint16_t kDynamic = 3;
    static constexpr std::uint16_t kDifferencing = 4;
    static constexpr std::uint16_t kFormatVhd = 2;
    static constexpr std::uint16_t kFormatVhdx = 3;
    static constexpr std::uint32_t kBlockSize = 2u << 20;
    static constexpr std::uint32_t kSectorSize = 512;

    struct Image {
        std::u16string path;  // as the creator wrote it
        std::uint16_t type = kDynamic;
        std::uint64_t maxInternalSize = 0;
        std::uint16_t format = 0;  // 0: by the path's extension
        std::u16string parentPath;
        std::uint32_t blockSize = kBlockSize;
        std::uint32_t logicalSectorSize = kSectorSize;
        std::uint32_t physicalSectorSize = kSectorSize;
        bool checkpoint = false;  // made by a checkpoint, merged or removed with it
    };

    // Images under the host root (empty: the process's).
    explicit ImageStore(std::string hostRoot) : hostRoot_(std::move(hostRoot)) {}

    // The file of a drive path, or empty for a path of no drive.
    std::string FileOf(const std::u16string& path) const;
    // Whether a file is at the path.
    bool Exists(const std::u16string& path) const;
    // The image at a path: the one the host made, or a file found there,
    // taken as a fixed image of its size. False when there is neither.
    bool Find(const std::u16string& path, Image& image, std::uint64_t& fileSize) const;
    // Records what the host knows of an image whose file was made.
    void Record(const Image& image);
    // Makes a checkpoint's differencing image at `path` over the image at
    // `parent`, which must exist (its size and format are the child's); false,
    // with the reason, when it cannot be made.
    bool MakeDifferencing(const std::u16string& path, const std::u16string& parent, std::u16string& why);
    // The images the checkpoints made.
    std::vector<Image> CheckpointImages() const;
    // The recorded images whose parent is the image at the path.
    std::vector<std::u16string> Children(const std::u16string& path) const;
    // The differencing image at `child` is merged into its parent: the file
    // and its record go, and the images made over it now descend from the parent.
    void MergeIntoParent(const std::u16string& child);
    // The file and the record of an image go.
    void Remove(const std::u16string& path);

    // The key of an image: its path folded, with one kind of separator.
    static std::u16string KeyOf(const std::u16string& path);
    static std::uint16_t FormatOf(const std::u16string& path);

private:
    mutable std::mutex lock_;
    std::map<std::u16string, Image> images_;  // KeyOf(path) -> image
    std::string hostRoot_;
};

}  // namespace hostsim
