#pragma once
// The parsed form of an event query filter (internal to the event log): the
// parser builds it, the evaluation walks it against an event's XML.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Pal/eventlog/query.h"

namespace pal::eventlog {

// How deep predicates and parentheses may nest.
constexpr int kMaxExprDepth = 32;

enum class Op { Eq, Ne, Lt, Le, Gt, Ge };

struct Operand;

struct Step {
    bool attribute = false;
    std::string name;  // "*" for any element
    std::vector<std::shared_ptr<const Expr>> predicates;
};

struct Operand {
    enum class Kind { Path, Text, Number, TimeDiff, Band } kind = Kind::Path;
    std::vector<Step> path;  // Path and TimeDiff
    std::string text;
    long double number = 0;
    std::shared_ptr<const Operand> left, right;  // Band
};

struct Expr {
    enum class Kind { Or, And, Compare, Truth } kind = Kind::Truth;
    std::vector<std::shared_ptr<const Expr>> children;  // Or, And
    Operand left, right;                                // Compare; Truth uses left
    Op op = Op::Eq;
};

// A decimal or 0x hexadecimal number, optionally negative, blanks around it allowed.
bool ParseNumber(std::string_view s, long double& out);

// <0, 0 or >0 as `a` sorts before, with or after `b`, ASCII letters compared without regard to case.
int CompareNoCase(std::string_view a, std::string_view b);

}  // namespace pal::eventlog
