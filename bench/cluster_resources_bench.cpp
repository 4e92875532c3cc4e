// The first call's scan of the clustering resources library: a 16 MiB library
// whose stream with the translations lies near its end, read from the host and
// searched with the kept stream forgotten before each call, against glibc's
// memmem finding the reader type's name in the same bytes in memory, the floor
// of any search through them.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "KorvoViDuzavivededSvc/Cluster/common_resources.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kLibrarySize = std::size_t{16} << 20;
constexpr char kTypeName[] = "System.Resources.ResourceReader";

void AppendLe32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void AppendUtf16(Bytes& out, const char* text) {
    for (const char* c = text; *c; ++c) out.insert(out.end(), {static_cast<std::uint8_t>(*c), 0});
}

// A resources stream with both translation keys and 4 KiB of values.
Bytes TranslationsStream() {
    Bytes stream = {0xCE, 0xCA, 0xEF, 0xBE};
    AppendLe32(stream, 1);
    AppendLe32(stream, 0x91);
    stream.push_back(0x6C);
    const std::string reader = std::string(kTypeName) + ", mscorlib";
    stream.insert(stream.end(), reader.begin(), reader.end());
    AppendUtf16(stream, "GroupType_VirtualMachine_Text");
    AppendUtf16(stream, "VirtualMachineConfiguration_Text");
    for (int i = 0; i < 4096; ++i) stream.push_back(static_cast<std::uint8_t>('a' + i % 26));
    return stream;
}

// The library: image bytes (a fixed pseudo-random sequence, in which the
// stream's first byte turns up as often as any other), the stream behind its
// length, and 64 KiB after it.
struct Library {
    Library() {
        const Bytes stream = TranslationsStream();
        const std::size_t after = 64 * 1024;
        std::uint32_t x = 0x9E3779B9u;
        while (bytes.size() < kLibrarySize - after - stream.size() - 4) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes.push_back(static_cast<std::uint8_t>(x));
        }
        AppendLe32(bytes, static_cast<std::uint32_t>(stream.size()));
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        bytes.resize(kLibrarySize, 0);
        streamSize = stream.size();
    }
    Bytes bytes;
    std::size_t streamSize = 0;
};

const Library& TheLibrary() {
    static const Library library;
    return library;
}

// A private host root holding the library where the host looks for it, this
// process's host root while it lives.
class LibraryHost {
public:
    LibraryHost() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        root_ = tmpl;
        if (const char* previous = std::getenv("KORVO_HOST_ROOT")) previous_ = previous, hadPrevious_ = true;
        ::setenv("KORVO_HOST_ROOT", root_.c_str(), 1);
        // "C:\Windows\Cluster\<language>\FailoverClusters.Common.Resources.dll"
        const std::u16string path = impl::cluster::GetCommonResourcesPath();
        const std::u16string folder = path.substr(0, path.rfind(u'\\'));
        CreateDirectoryW(folder.substr(0, folder.rfind(u'\\')).c_str(), nullptr);
        CreateDirectoryW(folder.c_str(), nullptr);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        const Bytes& bytes = TheLibrary().bytes;
        DWORD written = 0;
        ok_ = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size();
        CloseHandle(file);
    }
    ~LibraryHost() {
        impl::cluster::ResetClusterCommonResourcesCache();
        if (hadPrevious_)
            ::setenv("KORVO_HOST_ROOT", previous_.c_str(), 1);
        else
            ::unsetenv("KORVO_HOST_ROOT");
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    LibraryHost(const LibraryHost&) = delete;
    LibraryHost& operator=(const LibraryHost&) = delete;

    bool Ok() const { return ok_; }

private:
    std::string root_;
    std::string previous_;
    bool hadPrevious_ = false;
    bool ok_ = false;
};

void BM_ResourceScan_korvo(benchmark::State& state) {
    LibraryHost host;
    if (!host.Ok()) return state.SkipWithError("the library could not be placed");
    for (auto _ : state) {
        impl::cluster::ResetClusterCommonResourcesCache();
        impl::cluster::blob_ptr blob = impl::cluster::ReadClusterCommonResources();
        if (blob->size() != TheLibrary().streamSize) return state.SkipWithError("another stream was found");
        benchmark::DoNotOptimize(blob);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLibrarySize));
}
BENCHMARK(BM_ResourceScan_korvo)->Name("BM_ResourceScan/korvo")->Unit(benchmark::kMicrosecond);

void BM_ResourceScan_memmem(benchmark::State& state) {
    const Bytes& bytes = TheLibrary().bytes;
    for (auto _ : state) {
        const void* found = ::memmem(bytes.data(), bytes.size(), kTypeName, sizeof kTypeName - 1);
        if (!found) return state.SkipWithError("the type name was not found");
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLibrarySize));
}
BENCHMARK(BM_ResourceScan_memmem)->Name("BM_ResourceScan/memmem")->Unit(benchmark::kMicrosecond);

}  // namespace
