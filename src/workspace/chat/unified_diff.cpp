/*
 * Builds a unified diff of two lists of lines. Each distinct line gets a number, Differ finds the
 * pairs of matching positions, and opcodes turns those pairs into runs of equal or changed lines.
 * The runs are then trimmed to the wanted context, grouped into hunks and printed. The steps share
 * one convention: half-open, zero-based ranges in ascending order, converted to one-based numbers
 * only in the hunk header.
 */
#include "workspace/chat/unified_diff.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace orbelo::workspace::chat {

namespace {

// Work allowed to the search of one diff, in visited diagonal points: enough for scripts of
// thousands of lines; past it the remaining regions count as replaced.
constexpr long long DIFF_WORK_BUDGET = 50'000'000;

// Myers' shortest-edit search in its divide-and-conquer form, which needs memory linear in the
// input. It holds references, so both vectors must outlive it, and run() moves the result out, so
// an instance serves one run.
class Differ {
public:
    Differ(const std::vector<int>& a, const std::vector<int>& b) : a_(a), b_(b) {}

    std::vector<std::pair<std::size_t, std::size_t>> run() {
        diff(0, a_.size(), 0, b_.size());
        return std::move(matches_);
    }

private:
    // Takes off the common prefix and suffix, then splits what is left at the point found by
    // bisect and recurses on both halves. Pairs must be appended in ascending order, which opcodes
    // depends on: prefix, left half, right half, suffix.
    void diff(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
        while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) matches_.emplace_back(a0++, b0++);
        std::size_t suffix = 0;
        while (a1 > a0 && b1 > b0 && a_[a1 - 1] == b_[b1 - 1]) {
            --a1;
            --b1;
            ++suffix;
        }
        // If either side is empty here, the rest is a pure insertion or removal and has no pairs
        // to find.
        if (a0 < a1 && b0 < b1) {
            std::size_t x = 0, y = 0;
            // On false no pair is recorded, so the whole region comes out as replaced.
            if (bisect(a0, a1, b0, b1, x, y)) {
                diff(a0, a0 + x, b0, b0 + y);
                diff(a0 + x, a1, b0 + y, b1);
            }
        }
        // The suffix was counted earlier but is recorded only now, after the middle, to keep the
        // order.
        for (std::size_t i = 0; i < suffix; ++i) matches_.emplace_back(a1 + i, b1 + i);
    }

    // The middle snake of the two ranges (both not empty, first and last elements differing):
    // a point of a shortest edit path cutting it in two halves. False when the ranges share
    // nothing, or when the work budget is spent.
    bool bisect(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, std::size_t& x_out,
                std::size_t& y_out) {
        // Signed, because diagonals k = x - y can be negative.
        const long long n = static_cast<long long>(a1 - a0), m = static_cast<long long>(b1 - b0);
        // The searches from the two ends each cover half of the edits, rounded up. For n = 3 and m
        // = 2, max_d is 3 and the arrays hold 8 entries, enough for the neighbours k - 1 and k + 1
        // of each diagonal visited.
        const long long max_d = (n + m + 1) / 2;
        const long long offset = max_d;
        const long long length = 2 * max_d + 2;
        std::vector<long long> v1(static_cast<std::size_t>(length), -1), v2(static_cast<std::size_t>(length), -1);
        // Seeds diagonal 1 so that round 0, which reads its neighbour k + 1, starts at x = 0, y =
        // 0.
        v1[static_cast<std::size_t>(offset + 1)] = 0;
        v2[static_cast<std::size_t>(offset + 1)] = 0;
        const long long delta = n - m;
        // With an odd length difference the two searches first meet during a forward step, with an
        // even one during a backward step, so each loop tests for the meeting only in its own
        // case.
        const bool front = (delta % 2) != 0;
        long long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
        auto A = [&](long long i) { return a_[a0 + static_cast<std::size_t>(i)]; };
        auto B = [&](long long i) { return b_[b0 + static_cast<std::size_t>(i)]; };
        auto at = [](std::vector<long long>& v, long long i) -> long long& { return v[static_cast<std::size_t>(i)]; };
        for (long long d = 0; d < max_d; ++d) {
            // Charges both directions of the round up front; matched lines are charged one by one
            // below. The budget is shared by the whole recursion, so once it is negative, later
            // calls give up in their first round.
            budget_ -= 2 * (d + 1);
            if (budget_ < 0) return false;
            // After d edits the diagonal has the parity of d, hence the step of 2. k1start and
            // k1end leave out diagonals that have run off an edge.
            for (long long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
                const long long k1o = offset + k1;
                // Continues from the neighbour that reached further: from k + 1 x stays (a line
                // inserted), from k - 1 x grows by one (a line removed).
                long long x1 = (k1 == -d || (k1 != d && at(v1, k1o - 1) < at(v1, k1o + 1))) ? at(v1, k1o + 1)
                                                                                            : at(v1, k1o - 1) + 1;
                long long y1 = x1 - k1;
                while (x1 < n && y1 < m && A(x1) == B(y1)) {
                    ++x1;
                    ++y1;
                    --budget_;
                }
                at(v1, k1o) = x1;
                if (x1 > n) {
                    k1end += 2;
                } else if (y1 > m) {
                    k1start += 2;
                } else if (front) {
                    // Finds the same diagonal as numbered by the backward search. Its x counts
                    // from the end, so n - x2 is the forward position, and the paths overlap once
                    // x1 reaches it.
                    const long long k2o = offset + delta - k1;
                    if (k2o >= 0 && k2o < length && at(v2, k2o) != -1 && x1 >= n - at(v2, k2o)) {
                        x_out = static_cast<std::size_t>(x1);
                        y_out = static_cast<std::size_t>(y1);
                        return true;
                    }
                }
            }
            // The same search run from the ends of both ranges, with x2 and y2 counting lines
            // taken from the back.
            for (long long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
                const long long k2o = offset + k2;
                long long x2 = (k2 == -d || (k2 != d && at(v2, k2o - 1) < at(v2, k2o + 1))) ? at(v2, k2o + 1)
                                                                                            : at(v2, k2o - 1) + 1;
                long long y2 = x2 - k2;
                while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) {
                    ++x2;
                    ++y2;
                    --budget_;
                }
                at(v2, k2o) = x2;
                if (x2 > n) {
                    k2end += 2;
                } else if (y2 > m) {
                    k2start += 2;
                } else if (!front) {
                    const long long k1o = offset + delta - k2;
                    if (k1o >= 0 && k1o < length && at(v1, k1o) != -1) {
                        const long long x1 = at(v1, k1o);
                        // Recovers y = x - k, as k1o is offset + k. The split is given in forward
                        // coordinates in both cases.
                        const long long y1 = offset + x1 - k1o;
                        if (x1 >= n - x2) {
                            x_out = static_cast<std::size_t>(x1);
                            y_out = static_cast<std::size_t>(y1);
                            return true;
                        }
                    }
                }
            }
        }
        return false;
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    long long budget_ = DIFF_WORK_BUDGET;
    std::vector<std::pair<std::size_t, std::size_t>> matches_;
};

enum class Tag { equal, replace, remove, insert };

// Lines i1 up to but not including i2 of the old text, and j1 to j2 of the new; an insertion has
// i1 == i2, a removal j1 == j2.
struct Op {
    Tag tag;
    std::size_t i1, i2, j1, j2;
};

// Fills the gaps between matches with changes. With n = m = 3 and the pairs (0,0) and (2,2), the
// result is equal 0-1, replace 1-2, equal 2-3.
std::vector<Op> opcodes(std::size_t n, std::size_t m, const std::vector<std::pair<std::size_t, std::size_t>>& matches) {
    std::vector<Op> ops;
    std::size_t i = 0, j = 0;
    auto change = [&](std::size_t i2, std::size_t j2) {
        if (i < i2 || j < j2) {
            const Tag t = i < i2 && j < j2 ? Tag::replace : (i < i2 ? Tag::remove : Tag::insert);
            ops.push_back({t, i, i2, j, j2});
        }
        i = i2;
        j = j2;
    };
    for (const auto& [ai, bj] : matches) {
        change(ai, bj);
        // Extends the last run when the pair directly follows it. If a gap came before, change()
        // has just pushed its own run, so a new equal run starts.
        if (!ops.empty() && ops.back().tag == Tag::equal && ops.back().i2 == ai && ops.back().j2 == bj) {
            ++ops.back().i2;
            ++ops.back().j2;
        } else {
            ops.push_back({Tag::equal, ai, ai + 1, bj, bj + 1});
        }
        i = ai + 1;
        j = bj + 1;
    }
    // Covers the lines after the last match, or both whole texts when nothing matches.
    change(n, m);
    return ops;
}

// One-based, with the length left out when it is 1: (4, 7) gives "5,3" and (4, 5) gives "5". An
// empty range names the line before it, so (4, 4) gives "4,0".
std::string range_of(std::size_t start, std::size_t stop) {
    std::size_t beginning = start + 1;
    const std::size_t length = stop - start;
    if (length == 1) return std::to_string(beginning);
    if (length == 0) --beginning;
    return std::to_string(beginning) + "," + std::to_string(length);
}

}  // namespace

// The breaks themselves are dropped, so "a\n" and "a" both give one line, while "a\n\nb" gives
// three. "\r\n" counts as one break, and U+0085, U+2028 and U+2029 are recognized by their UTF-8
// bytes.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t brk = 0;
        if (c == '\r')
            brk = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e)
            brk = 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            brk = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            brk = 3;
        if (brk == 0) {
            ++i;
            continue;
        }
        lines.emplace_back(text.substr(start, i - start));
        i += brk;
        start = i;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::vector<std::string> unified_diff(const std::vector<std::string>& old_lines,
                                      const std::vector<std::string>& new_lines, const std::string& old_name,
                                      const std::string& new_name, std::size_t context) {
    // Lines compared by number: one number per distinct text.
    std::unordered_map<std::string_view, int> ids;
    // The map is shared by both calls, so a line found in both texts gets the same number; emplace
    // keeps the number already given. The keys are views into the callers' strings, which outlive
    // the map.
    auto number = [&](const std::vector<std::string>& lines) {
        std::vector<int> out;
        out.reserve(lines.size());
        for (const auto& l : lines) out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
        return out;
    };
    const std::vector<int> a = number(old_lines), b = number(new_lines);
    std::vector<Op> codes = opcodes(a.size(), b.size(), Differ(a, b).run());
    // Two empty texts give no runs, and front() and back() below need one. This placeholder is
    // dropped later as a group of only equal lines, so its indexes are not used to read a line.
    if (codes.empty()) codes.push_back({Tag::equal, 0, 1, 0, 1});
    const std::size_t n = context;
    // Keeps just the last n lines before the first change: with n = 3, an equal run 0-10 becomes
    // 7-10. The comparison guards the unsigned subtraction.
    if (codes.front().tag == Tag::equal) {
        Op& c = codes.front();
        c.i1 = std::max(c.i1, c.i2 > n ? c.i2 - n : 0);
        c.j1 = std::max(c.j1, c.j2 > n ? c.j2 - n : 0);
    }
    if (codes.back().tag == Tag::equal) {
        Op& c = codes.back();
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    std::vector<std::vector<Op>> groups;
    std::vector<Op> group;
    for (Op c : codes) {
        // An equal run longer than two contexts separates two hunks. With n = 3, the run 10-20
        // closes one hunk with 10-13 and opens the next with 17-20; a run of exactly 6 keeps them
        // joined.
        if (c.tag == Tag::equal && c.i2 - c.i1 > 2 * n) {
            group.push_back({Tag::equal, c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    if (!group.empty() && !(group.size() == 1 && group[0].tag == Tag::equal)) groups.push_back(std::move(group));

    std::vector<std::string> out;
    for (const auto& g : groups) {
        // A group of only equal lines says nothing (the first group of two equal texts).
        if (std::all_of(g.begin(), g.end(), [](const Op& o) { return o.tag == Tag::equal; })) continue;
        // The file names are written once, before the first hunk, so equal texts give an empty
        // result.
        if (out.empty()) {
            out.push_back("--- " + old_name);
            out.push_back("+++ " + new_name);
        }
        out.push_back("@@ -" + range_of(g.front().i1, g.back().i2) + " +" + range_of(g.front().j1, g.back().j2) +
                      " @@");
        for (const Op& o : g) {
            if (o.tag == Tag::equal) {
                for (std::size_t i = o.i1; i < o.i2; ++i) out.push_back(" " + old_lines[i]);
                continue;
            }
            // For a replacement both conditions hold, so the removed lines come before the
            // inserted ones.
            if (o.tag == Tag::replace || o.tag == Tag::remove)
                for (std::size_t i = o.i1; i < o.i2; ++i) out.push_back("-" + old_lines[i]);
            if (o.tag == Tag::replace || o.tag == Tag::insert)
                for (std::size_t j = o.j1; j < o.j2; ++j) out.push_back("+" + new_lines[j]);
        }
    }
    return out;
}

}  // namespace orbelo::workspace::chat
