#pragma once
// The dictionary log filter: every occurrence of a dictionary string is
// replaced, all found in one pass by an Aho-Corasick automaton that is rebuilt
// whenever the dictionary changes.
//
// Where occurrences overlap, the leftmost wins and is replaced; among those
// starting at the same byte the longest wins; one that starts inside a replaced
// occurrence and reaches beyond it has its remaining bytes masked with the fill
// character, one per byte; one wholly inside leaves no trace.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Basekit/logging/log_filter.h"

namespace alglib::filter {

template <class Ch>
class string_dict_item_tt {
public:
    virtual const std::basic_string<Ch>& key() const = 0;
    virtual ~string_dict_item_tt() = default;
};

template <class Ch>
class string_subst_item_tt : public string_dict_item_tt<Ch> {
public:
    string_subst_item_tt(std::basic_string<Ch> key, std::basic_string<Ch> replacement, Ch fill)
        : key_(std::move(key)), replacement_(std::move(replacement)), fill_(fill) {}
    const std::basic_string<Ch>& key() const override { return key_; }
    virtual const std::basic_string<Ch>& replacement() const { return replacement_; }
    Ch fill() const { return fill_; }

private:
    std::basic_string<Ch> key_;
    std::basic_string<Ch> replacement_;
    Ch fill_;
};

template <class Ch>
struct trie_node_tt {
    std::map<Ch, trie_node_tt*> children;
    trie_node_tt* failure = nullptr;
    // The nearest node on the failure chain that ends an item.
    trie_node_tt* output = nullptr;
    std::shared_ptr<string_subst_item_tt<Ch>> item;
};

// One occurrence: the index just after its last character, and its item.
template <class Ch>
struct match_t {
    std::uint64_t end = 0;
    std::shared_ptr<string_subst_item_tt<Ch>> item;
    std::uint64_t start() const { return end - item->key().size(); }
};

// By start ascending; for equal starts the longer key first.
template <class Ch>
bool compare_matches(const match_t<Ch>& a, const match_t<Ch>& b) {
    const std::uint64_t sa = a.start();
    const std::uint64_t sb = b.start();
    if (sa != sb) return sa < sb;
    return a.item->key().size() > b.item->key().size();
}

template <class Ch>
class trie_tt {
public:
    using node_t = trie_node_tt<Ch>;

    trie_tt() { root_ = create_node(); }

    node_t* root() const { return root_; }

    node_t* create_node();
    void insert(const std::shared_ptr<string_subst_item_tt<Ch>>& item);
    void build_links();
    // The occurrences that end at `node`, with end position `end`.
    void collect(const node_t* node, std::uint64_t end, std::vector<match_t<Ch>>& out) const;

private:
    std::list<std::unique_ptr<node_t>> nodes_;
    node_t* root_ = nullptr;
};

// A built filter: its items and their automaton. Never changed once compiled.
template <class Ch>
class string_filter_tt {
public:
    void add_item(std::basic_string<Ch> key, std::basic_string<Ch> replacement, Ch fill);
    void compile();
    std::vector<match_t<Ch>> find_matches(const std::basic_string<Ch>& text) const;
    std::basic_string<Ch> apply(const std::basic_string<Ch>& text) const;

private:
    std::list<std::shared_ptr<string_subst_item_tt<Ch>>> items_;
    std::shared_ptr<trie_tt<Ch>> trie_;
};

extern template class trie_tt<char>;
extern template class string_filter_tt<char>;

// The filter of one command session. Filtering takes only the filter lock;
// a change updates the dictionary and builds under the dictionary lock, then
// swaps the built filter in under the filter lock, so filtering never waits
// for a build. A build never replaces one made from a later dictionary.
class dict_log_filter_t : public logging::log_filter_t {
public:
    std::string filter(const std::string& text) override;
    // A failure ("Failed to build new filter." added) leaves the previous filter
    // in use while the dictionary keeps the change.
    void add(const std::map<std::string, std::string>& entries) override;
    void remove(const std::list<std::string>& keys) override;

private:
    std::shared_ptr<string_filter_tt<char>> build() const;
    void set_filter(std::shared_ptr<string_filter_tt<char>> built, std::uint64_t generation);

    std::mutex filterLock_;
    std::shared_ptr<string_filter_tt<char>> filter_;
    std::uint64_t installedGeneration_ = 0;
    std::mutex dictLock_;
    std::map<std::string, std::string> dict_;
    std::uint64_t generation_ = 0;
};

}  // namespace alglib::filter
