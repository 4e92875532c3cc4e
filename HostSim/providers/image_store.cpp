/*
 * Keeps a map of image records beside the files on disk. The file decides whether an image is
 * found; the record adds what the file's size alone cannot tell. Map keys go through KeyOf, so
 * spellings of one path that differ in case or slashes share a record. The map is touched only
 * under lock_, which is not recursive, and file system calls are made outside it.
 */
#include "HostSim/providers/image_store.h"

#include <filesystem>
#include <fstream>

#include "HostSim/cim/text.h"
#include "HostSim/providers/host_files.h"

namespace hostsim {

namespace fs = std::filesystem;

// "C:/VMs/A.vhdx" and "c:\vms\a.vhdx" both give the second form.
std::u16string ImageStore::KeyOf(const std::u16string& path) {
    std::u16string key = cim::FoldCase(path);
    for (char16_t& c : key)
        if (c == u'/') c = u'\\';
    return key;
}

std::uint16_t ImageStore::FormatOf(const std::u16string& path) {
    const std::u16string folded = cim::FoldCase(path);
    auto endsWith = [&folded](std::u16string_view tail) {
        return folded.size() >= tail.size() && folded.compare(folded.size() - tail.size(), tail.size(), tail) == 0;
    };
    // ".avhdx" needs its own test, since its tail is "avhdx" and not ".vhdx". Any other ending, or
    // none, counts as VHD.
    return endsWith(u".vhdx") || endsWith(u".avhdx") ? kFormatVhdx : kFormatVhd;
}

std::string ImageStore::FileOf(const std::u16string& path) const { return HostFileOf(hostRoot_, path); }

bool ImageStore::Exists(const std::u16string& path) const {
    const std::string file = FileOf(path);
    std::error_code ec;
    return !file.empty() && fs::is_regular_file(file, ec);
}

bool ImageStore::Find(const std::u16string& path, Image& image, std::uint64_t& fileSize) const {
    const std::string file = FileOf(path);
    std::error_code ec;
    // A record whose file has gone is not enough to find the image.
    if (file.empty() || !fs::is_regular_file(file, ec)) return false;
    fileSize = fs::file_size(file, ec);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = images_.find(KeyOf(path));
    if (it != images_.end()) {
        image = it->second;
    } else {
        image = Image{};
        image.path = path;
        image.type = kFixed;
        image.maxInternalSize = fileSize;
    }
    return true;
}

void ImageStore::Record(const Image& image) {
    std::lock_guard<std::mutex> guard(lock_);
    images_[KeyOf(image.path)] = image;
}

bool ImageStore::MakeDifferencing(const std::u16string& path, const std::u16string& parentPath, std::u16string& why) {
    Image parent;
    std::uint64_t size = 0;
    if (!Find(parentPath, parent, size)) {
        why = u"The parent virtual hard disk cannot be found.";
        return false;
    }
    const std::string file = FileOf(path);
    std::error_code ec;
    if (file.empty() || !fs::is_directory(fs::path(file).parent_path(), ec)) {
        why = u"The system cannot find the path specified.";
        return false;
    }
    if (fs::exists(file, ec)) {
        why = u"The file exists.";
        return false;
    }
    std::ofstream out(file, std::ios::binary);
    out << "differencing " << parent.maxInternalSize << "\n";
    if (!out) {
        why = u"The file cannot be written.";
        return false;
    }
    Image image;
    image.path = path;
    image.type = kDifferencing;
    image.maxInternalSize = parent.maxInternalSize;
    // A parent with format 0 has it worked out from its own extension, so the child's record holds
    // a definite format.
    image.format = parent.format ? parent.format : FormatOf(parentPath);
    image.parentPath = parentPath;
    image.blockSize = parent.blockSize;
    image.logicalSectorSize = parent.logicalSectorSize;
    image.physicalSectorSize = parent.physicalSectorSize;
    image.checkpoint = true;
    Record(image);
    return true;
}

std::vector<ImageStore::Image> ImageStore::CheckpointImages() const {
    std::vector<Image> made;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [key, image] : images_)
        if (image.checkpoint) made.push_back(image);
    return made;
}

std::vector<std::u16string> ImageStore::Children(const std::u16string& path) const {
    const std::u16string key = KeyOf(path);
    std::vector<std::u16string> children;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [childKey, image] : images_)
        if (!image.parentPath.empty() && KeyOf(image.parentPath) == key) children.push_back(image.path);
    return children;
}

void ImageStore::MergeIntoParent(const std::u16string& child) {
    std::u16string parent;
    {
        // The inner block frees the lock before Remove, which takes it again and would otherwise
        // deadlock. With A as parent of B and B as parent of C, merging B makes A the parent of C.
        // An image without a record or parent is left alone, file included.
        std::lock_guard<std::mutex> guard(lock_);
        auto it = images_.find(KeyOf(child));
        if (it == images_.end() || it->second.parentPath.empty()) return;
        parent = it->second.parentPath;
        const std::u16string key = KeyOf(child);
        for (auto& [other, image] : images_)
            if (!image.parentPath.empty() && KeyOf(image.parentPath) == key) image.parentPath = parent;
    }
    Remove(child);
}

void ImageStore::Remove(const std::u16string& path) {
    const std::string file = FileOf(path);
    std::error_code ec;
    // A file that is missing or cannot be removed is not reported; the record goes regardless.
    if (!file.empty()) fs::remove(file, ec);
    std::lock_guard<std::mutex> guard(lock_);
    images_.erase(KeyOf(path));
}

}  // namespace hostsim
