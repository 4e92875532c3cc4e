/*
 * Replaces dictionary strings in log text with an automaton that is discarded and built anew for
 * each change. A change edits the dictionary, gives the result a generation number and builds a
 * filter from it: items go into a trie, then failure and output links are added. Filtering walks
 * the text once through that trie, sorts the matches by start and writes the result in one sweep.
 * One lock covers the dictionary and its build, another the installed filter, and the two are not
 * held together. The generation number decides which of two concurrent builds stays.
 */
#include "Basekit/logging/dict_log_filter.h"

#include <algorithm>
#include <deque>

#include "Basekit/runtime/exceptions.h"

namespace alglib::filter {

// ---- automaton ------------------------------------------------------------------

template <class Ch>
typename trie_tt<Ch>::node_t* trie_tt<Ch>::create_node() {
    // The list owns the nodes; the pointers in children, failure and output are plain ones, valid
    // as long as the trie lives.
    nodes_.push_back(std::make_unique<node_t>());
    node_t* node = nodes_.back().get();
    // Every node fails over to the root until the links are built; the root itself to nothing.
    node->failure = root_;
    return node;
}

template <class Ch>
void trie_tt<Ch>::insert(const std::shared_ptr<string_subst_item_tt<Ch>>& item) {
    node_t* node = root_;
    for (Ch c : item->key()) {
        auto found = node->children.find(c);
        if (found == node->children.end()) {
            node_t* child = create_node();
            node->children.emplace(c, child);
            node = child;
        } else {
            node = found->second;
        }
    }
    // The node reached by the last character carries the item. A second item with the same key
    // takes the place of the first.
    node->item = item;
}

template <class Ch>
void trie_tt<Ch>::build_links() {
    // Breadth first, because a failure target is less deep than the node pointing to it: its own
    // failure and output are final by the time they are read here.
    std::deque<node_t*> queue{root_};
    while (!queue.empty()) {
        node_t* node = queue.front();
        queue.pop_front();
        for (auto& [c, child] : node->children) {
            // Looks for the longest proper suffix of the child's path that is also a path in the
            // trie: with "she" and "hers", the node of "she" fails over to that of "he". For
            // children of the root the chain is null and the root is taken.
            node_t* chain = node->failure;
            while (chain && chain->children.find(c) == chain->children.end()) chain = chain->failure;
            child->failure = chain ? chain->children.find(c)->second : root_;
            child->output = child->failure->item ? child->failure : child->failure->output;
            queue.push_back(child);
        }
    }
}

template <class Ch>
void trie_tt<Ch>::collect(const node_t* node, std::uint64_t end, std::vector<match_t<Ch>>& out) const {
    // The node's own item is the longest ending here; the output links then give the shorter ones,
    // such as "he" after "she".
    if (node->item) out.push_back(match_t<Ch>{end, node->item});
    for (const node_t* o = node->output; o; o = o->output) out.push_back(match_t<Ch>{end, o->item});
}

// ---- built filter ---------------------------------------------------------------

template <class Ch>
void string_filter_tt<Ch>::add_item(std::basic_string<Ch> key, std::basic_string<Ch> replacement, Ch fill) {
    items_.push_back(std::make_shared<string_subst_item_tt<Ch>>(std::move(key), std::move(replacement), fill));
}

template <class Ch>
void string_filter_tt<Ch>::compile() {
    auto trie = std::make_shared<trie_tt<Ch>>();
    for (const auto& item : items_) {
        // An empty string occurs nowhere worth replacing; taken in, it would
        // match between every two characters and flood the text.
        if (!item->key().empty()) trie->insert(item);
    }
    // Only after the last insert, since the links depend on the whole set of keys.
    trie->build_links();
    trie_ = std::move(trie);
}

template <class Ch>
std::vector<match_t<Ch>> string_filter_tt<Ch>::find_matches(const std::basic_string<Ch>& text) const {
    std::vector<match_t<Ch>> matches;
    if (!trie_) return matches;
    using node_t = typename trie_tt<Ch>::node_t;
    const node_t* root = trie_->root();
    const node_t* current = root;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Ch c = text[i];
        while (current && current->children.find(c) == current->children.end()) current = current->failure;
        const node_t* next = current ? current->children.find(c)->second : root;
        trie_->collect(next, i + 1, matches);
        current = next;
    }
    // Matches come in order of their end, but replacing needs them by start. In "ushers" with
    // "he", "she" and "hers", "he" (2 to 4) is found before "hers" (2 to 6); sorted, "hers" comes
    // first and "he" is dropped as a duplicate start.
    std::sort(matches.begin(), matches.end(), compare_matches<Ch>);
    // For each start only the first, the longest.
    auto last = std::unique(matches.begin(), matches.end(),
                            [](const match_t<Ch>& a, const match_t<Ch>& b) { return a.start() == b.start(); });
    matches.erase(last, matches.end());
    return matches;
}

template <class Ch>
std::basic_string<Ch> string_filter_tt<Ch>::apply(const std::basic_string<Ch>& text) const {
    const std::vector<match_t<Ch>> matches = find_matches(text);
    if (matches.empty()) return text;

    // An upper bound, so that the output needs no second allocation: shorter replacements are not
    // subtracted, and matches later masked or skipped are counted too.
    std::size_t size = text.size();
    for (const auto& m : matches) {
        const std::size_t keyLength = m.item->key().size();
        const std::size_t replacementLength = m.item->replacement().size();
        if (replacementLength > keyLength) size += replacementLength - keyLength;
    }
    std::basic_string<Ch> out;
    out.reserve(size);

    // Everything in the text before this index is already represented in the output, whether
    // copied, replaced or masked.
    std::uint64_t consumed = 0;
    for (const auto& m : matches) {
        const std::uint64_t start = m.start();
        if (start < consumed) {
            if (consumed < m.end) {
                // With "abcd" and "cdefg" in "xabcdefgy", the first match sets consumed to 5; the
                // second, 3 to 8, adds three fill characters and moves it to 8. A later match
                // starting among those masked bytes is masked as well, not replaced.
                out.append(static_cast<std::size_t>(m.end - consumed), m.item->fill());
                consumed = m.end;
            }
        } else {
            out.append(text, static_cast<std::size_t>(consumed), static_cast<std::size_t>(start - consumed));
            out += m.item->replacement();
            consumed = m.end;
        }
    }
    out.append(text, static_cast<std::size_t>(consumed), std::basic_string<Ch>::npos);
    return out;
}

template class trie_tt<char>;
template class string_filter_tt<char>;

// ---- the dictionary filter --------------------------------------------------------

std::string dict_log_filter_t::filter(const std::string& text) {
    // Held until apply returns, so a swap cannot release the filter while it is in use; calls on
    // the same object therefore run one after another.
    std::lock_guard<std::mutex> guard(filterLock_);
    if (!filter_) return text;
    return filter_->apply(text);
}

void dict_log_filter_t::add(const std::map<std::string, std::string>& entries) {
    try {
        std::shared_ptr<string_filter_tt<char>> built;
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> guard(dictLock_);
            // emplace leaves an existing key alone: its first replacement stays until the key is
            // removed.
            for (const auto& entry : entries) dict_.emplace(entry.first, entry.second);
            // Numbered under the same lock as the build, so a higher number means a later
            // dictionary. A failed build only leaves a gap, which is harmless as numbers are just
            // compared.
            generation = ++generation_;
            built = build();
        }
        set_filter(std::move(built), generation);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to build new filter.", e);
    }
}

void dict_log_filter_t::remove(const std::list<std::string>& keys) {
    try {
        std::shared_ptr<string_filter_tt<char>> built;
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> guard(dictLock_);
            // Unknown keys are ignored, though the filter is still rebuilt.
            for (const std::string& key : keys) dict_.erase(key);
            generation = ++generation_;
            built = build();
        }
        set_filter(std::move(built), generation);
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to build new filter.", e);
    }
}

// Reads the dictionary without locking; the caller must hold dictLock_.
std::shared_ptr<string_filter_tt<char>> dict_log_filter_t::build() const {
    auto built = std::make_shared<string_filter_tt<char>>();
    for (const auto& [key, replacement] : dict_) built->add_item(key, replacement, '*');
    built->compile();
    return built;
}

void dict_log_filter_t::set_filter(std::shared_ptr<string_filter_tt<char>> built, std::uint64_t generation) {
    {
        std::lock_guard<std::mutex> guard(filterLock_);
        // Two changes may finish their builds in either order: the one made
        // from the later dictionary stays.
        if (generation <= installedGeneration_) return;
        // If generation 2 was installed first, a late generation 1 has already returned above.
        filter_.swap(built);
        installedGeneration_ = generation;
    }
    // The replaced filter is released here, outside the lock.
}

}  // namespace alglib::filter
