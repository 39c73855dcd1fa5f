#pragma once
// The replace passes in their plain form: one whole pass over the text per
// table pair, in table order. This is what fixes every result; the faster
// path inside Transliterator must agree with it byte for byte.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scriptshift/transliterator.hpp"

namespace scriptshift::passes {

// One pass: every leftmost, non-overlapping occurrence of `from` becomes
// `to`; copied text is not scanned again. An empty `from` matches nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The passes of one direction, in order, as (search, replacement).
std::vector<std::pair<std::string_view, std::string_view>> direction_passes(
    const transliterator::Transliterator& t, bool reverse);

// Runs the passes of one direction one after another.
std::string translit_by_passes(const transliterator::Transliterator& t, std::string_view text, bool reverse);

}  // namespace scriptshift::passes
