#pragma once
// The failover cluster's localised texts: the resources stream of the
// clustering library for the host's language that holds the translations the
// backup server shows, handed out as the stream's bytes.
//
//   std::shared_ptr<const std::vector<std::uint8_t>> blob = impl::cluster::ReadClusterCommonResources();
//
// The library is only read. The stream is found by its header and taken when
// it holds both translation keys; the first accepted stream stays in memory
// for the life of the process. Calls may come from several threads at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace impl::cluster {

using blob_ptr = std::shared_ptr<const std::vector<std::uint8_t>>;

// The stream's bytes, never empty; read on the first successful call and kept.
// Failures throw with "Failed to retrieve cluster common resources." added, and
// leave nothing kept, so that a later call reads again.
blob_ptr ReadClusterCommonResources();

// "<Windows folder>\Cluster\<language>\FailoverClusters.Common.Resources.dll",
// the language being the user locale's name up to its first "-".
std::u16string GetCommonResourcesPath();
// Every byte of the file.
std::vector<std::uint8_t> ReadFileBytes(const std::u16string& path);
// Whether both translation keys (UTF-16LE) occur in the bytes, at any offset.
bool HasTranslationKeys(const std::uint8_t* data, std::size_t size);

// Where the accepted stream lies in a library's bytes.
struct SStreamRange {
    std::size_t offset = 0;
    std::size_t length = 0;
};
// The first stream, by its header and the length in front of it, that holds
// both keys; none when no stream does or a length reaches past the end.
std::optional<SStreamRange> FindTranslationsStream(const std::uint8_t* data, std::size_t size);

// Forgets the kept stream (tests).
void ResetClusterCommonResourcesCache();

}  // namespace impl::cluster
