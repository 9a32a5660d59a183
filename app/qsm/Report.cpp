/*
 * Builds a self-contained HTML page describing a model, and optionally the rows it scored.
 * writeReport checks the options, then appends the header, the tree or rule pictures, the inputs,
 * the quality, the applicability domain, the library's own description and, when rows are given,
 * the scored rows, in that order, to one string that reaches the output only at the end. Each
 * section chooses what to show by casting the model to its concrete class, so a section a model
 * kind has nothing for writes nothing or a short note. Charts and trees are inline SVG made by
 * barChart, histogram, layoutTree and treeSvg, and texts taken from the model are escaped before
 * they reach the page. scoreRowsForReport reads a delimited table, scores its rows in one batch
 * and returns the ReportRows that writeRows draws; writeReportFile joins reading, scoring and
 * writing.
 */
#include "app/qsm/Report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <istream>
#include <numeric>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#include "app/qsm/CsvReader.h"
#include "app/qsm/Output.h"
#include "app/qsm/QsmCommands.h"
#include "model/CatModel.h"
#include "model/ContModel.h"
#include "model/Metadata.h"
#include "models/decision_tree/DTreeModel.h"
#include "models/gaussian_process/GaussianProcessCatModel.h"
#include "models/gaussian_process/GaussianProcessContModel.h"
#include "models/linear/AlertModel.h"
#include "models/linear/DTPLSModel.h"
#include "models/linear/PLSModel.h"
#include "models/random_forest/RandomForestClassificationModel.h"
#include "models/random_forest/RandomForestRegressionModel.h"
#include "numerics/HOTI.h"
#include "numerics/Matrix.h"

// Escapes the five characters that carry meaning in HTML text and in quoted attribute values, so
// one result can go between tags or inside an attribute such as title or srcdoc. Bytes of
// multi-byte UTF-8 characters are all 0x80 or above and match no case, so they pass through
// unchanged. Example: a<"b becomes a&lt;&quot;b. It is defined outside the unnamed namespace,
// unlike the helpers that follow.
std::string htmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            // A NUL would be replaced by the parser anyway; say so visibly.
            case '\0': out += "&#xFFFD;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// ---------------------------------------------------------------- numbers

// A number for people: `digits` significant digits, "–" for NaN.
std::string num(double value, int digits = 4) {
    // Infinities print as the infinity sign, the negative one with a typographic minus, so
    // snprintf only ever sees finite values.
    if (std::isnan(value)) return "\u2013";
    if (std::isinf(value)) return value > 0 ? "\u221e" : "\u2212\u221e";
    char text[48];
    // The precision comes from digits: with the default 4, 1234567 prints as 1.235e+06 and
    // 0.000123456 as 0.0001235; %g drops trailing zeros, so 2.5 stays 2.5.
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    std::string s = text;
    // A typographic minus reads better than a hyphen in tables and charts.
    if (!s.empty() && s[0] == '-') s = "\u2212" + s.substr(1);
    return s;
}

// Splits the text on line feeds, drops a carriage return left at the end of each line, escapes
// each line and joins them with <br>. Example: "a\r\nb\r\n" becomes a<br>b; a final line break
// adds no trailing <br>, and an empty text gives an empty result.
std::string escapeLines(const std::string& text) {
    // Texts read from model files carry CR LF line breaks.
    std::string out;
    std::string line;
    std::istringstream in(text);
    bool first = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!first) out += "<br>";
        out += htmlEscape(line);
        first = false;
    }
    return out;
}

// The Gaussian process classification method gets its own label here; every other method takes the
// label Metadata gives it.
std::string methodName(const Model& model) {
    if (model.getModelMethod() == METHOD_GAUSSIAN_PROCESS_CAT) return "Gaussian Process - Classification";
    return Metadata::methodLabel(model.getModelMethod());
}

// An exact comparison with the sentinel a continuous model reports for a row outside its domain;
// writeRows prints such a row's uncertainty as "outside" instead of a ± value.
bool isOutsideUncertainty(float u) { return u == ContModel::OUTSIDE_UNCERTAINTY; }

// T² limit of the centred test: B x coefficient x (N - 1) / (N - B); NaN where
// the record cannot give one.
double t2Limit(const HOTI* record, float coefficient) {
    // No record or a zero coefficient gives NaN, which num prints as a dash; writeDomain reads a
    // NaN 95% limit as no usable limit.
    if (record == nullptr || coefficient == 0.0f) return std::nan("");
    const double n = record->sampleCount, b = record->componentCount;
    // The denominator N − B must be positive, so the sample count has to exceed the component
    // count. Example: B = 3, coefficient 2 and N = 11 give 3 × 2 × 10 / 8 = 7.5.
    if (b == 0 || n <= b) return std::nan("");
    return b * coefficient * (n - 1) / (n - b);
}

// ---------------------------------------------------------------- charts

const char* const kVerdictColours[4] = {"#9aa3ad", "#3d9a5b", "#e0a526", "#c8453b"};
// Both tables are indexed by the DomainVerdict value 0 to 3; histogram, the legends and
// verdictBadge take colour and label from the same index, and writeRows masks verdicts with & 3 so
// the index stays within the four entries.
const char* const kVerdictLabels[4] = {"not tested", "inside the 95% region", "inside the 99% region",
                                       "outside the domain"};

// One row of a bar chart: the label drawn, shortened, in the left column, and the value that sets
// the bar's length and side; a non-finite value draws no bar and prints as a dash.
struct Bar {
    std::string label;
    double value;
};

// A label that fits the chart's label column, its middle left out: descriptor
// names often share a long prefix and differ at the end. The full text stays
// in a tooltip.
std::string shortLabel(const std::string& label, std::size_t limit = 26) {
    // A label no longer than the limit, counted in bytes, is returned as it is.
    if (label.size() <= limit) return label;
    // Never cut inside a UTF-8 sequence.
    auto boundary = [&](std::size_t at) {
        while (at > 0 && at < label.size() && (static_cast<unsigned char>(label[at]) & 0xC0) == 0x80) --at;
        return at;
    };
    // The head keeps limit/2 bytes and the tail limit − 1 − limit/2, so with the ellipsis an ASCII
    // result has exactly limit characters. Example: a 40-byte label with limit 26 keeps bytes 0 to
    // 12 and 28 to 39. boundary steps back over continuation bytes to the lead byte, so neither
    // cut splits a UTF-8 character; the head may then be a little shorter and the tail a little
    // longer.
    const std::size_t head = boundary(limit / 2);
    const std::size_t tail = boundary(label.size() - (limit - 1 - limit / 2));
    return label.substr(0, head) + "\u2026" + label.substr(tail);
}

// Horizontal bar chart, one bar per entry in the order given. Signed charts
// put zero where the largest negative and positive bars both fit; others start
// at zero. Non-finite values get no bar and "–".
// Compact charts fit two side by side.
std::string barChart(const std::vector<Bar>& bars, bool isSigned, const char* colour, const std::string& title,
                     bool compact) {
    // Sizes are in SVG user units; compact mode narrows the label and bar columns so two charts
    // fit side by side in the .charts flex row.
    const int labelWidth = compact ? 130 : 190, barWidth = compact ? 250 : 420, valueWidth = 70, rowHeight = 22,
              top = 6;
    // Both ends start at 0, so the axis always includes zero and spans from the smallest to the
    // largest finite value.
    double low = 0, high = 0;
    for (const Bar& b : bars)
        if (std::isfinite(b.value)) {
            low = std::min(low, b.value);
            high = std::max(high, b.value);
        }
    // An unsigned chart keeps its zero line at the left edge of the bar column, ignoring how far
    // below zero any value goes.
    if (!isSigned) low = 0;
    // A span of 1 when all finite values are zero, or none is finite, avoids dividing by zero; the
    // bars then have no length.
    const double span = high - low > 0 ? high - low : 1;
    // Zero sits at the share of the span that lies below zero. Example: values −2 and 6 in a
    // compact signed chart give span 8 and zero at 130 + 250 × 2/8 = 192.5.
    const double zero = labelWidth + barWidth * (-low / span);
    const int height = top * 2 + rowHeight * static_cast<int>(bars.size());
    const int width = labelWidth + barWidth + valueWidth;
    std::ostringstream s;
    s << "<svg class=\"chart\" role=\"img\" viewBox=\"0 0 " << width << " " << height << "\" width=\"" << width
      << "\" height=\"" << height << "\"><title>" << htmlEscape(title) << "</title>";
    s << "<line x1=\"" << zero << "\" y1=\"0\" x2=\"" << zero << "\" y2=\"" << height
      << "\" stroke=\"#555\" stroke-width=\"1\"/>";
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        const int y = top + rowHeight * static_cast<int>(i);
        // Each row is a group whose title gives the full label and a six-digit value on hover,
        // while the drawn label is shortened.
        s << "<g><title>" << htmlEscape(b.label) << ": " << num(b.value, 6) << "</title>";
        s << "<text x=\"" << labelWidth - 8 << "\" y=\"" << y + 15 << "\" text-anchor=\"end\">"
          << htmlEscape(shortLabel(b.label)) << "</text>";
        double end = zero;
        if (std::isfinite(b.value)) {
            // Both sides share one scale, so the longest bar on either side reaches its end of the
            // bar column and bars compare by length.
            const double length = barWidth * std::fabs(b.value) / span;
            const double x = b.value < 0 ? zero - length : zero;
            end = b.value < 0 ? x : x + length;
            const char* fill = isSigned && b.value < 0 ? "#c8453b" : colour;
            // A width of at least 0.5 keeps a finite value near zero visible as a hairline.
            s << "<rect x=\"" << x << "\" y=\"" << y + 3 << "\" width=\"" << std::max(length, 0.5)
              << "\" height=\"" << rowHeight - 6 << "\" fill=\"" << fill << "\"/>";
        }
        // Values of negative bars sit left of the zero line only when there is room.
        const bool left = b.value < 0 && end - labelWidth > 50;
        // A value otherwise goes right of the zero line or right of a positive bar's end; a
        // negative bar that ends within 50 units of the label column prints its value right of
        // zero instead, where it cannot hit the labels.
        const double textX = left ? end - 4 : std::max(end, zero) + 4;
        s << "<text class=\"v\" x=\"" << textX << "\" y=\"" << y + 15 << "\""
          << (left ? " text-anchor=\"end\"" : "") << ">" << num(b.value, 3) << "</text></g>";
    }
    s << "</svg>";
    return s.str();
}

// At most `limit` bars; a note says how many were left out.
std::string chartWithLimit(std::vector<Bar> bars, bool isSigned, const char* colour, const std::string& title,
                           bool compact = false, std::size_t limit = 40) {
    // bars is taken by value, so trimming leaves the caller's vector alone; bars past the limit
    // are dropped from the end, which is why callers sort first to keep the largest.
    std::string note;
    if (bars.size() > limit) {
        note = "<p class=\"note\">Showing the first " + std::to_string(limit) + " of " +
               std::to_string(bars.size()) + "; the inputs table lists them all.</p>";
        bars.resize(limit);
    }
    return barChart(bars, isSigned, colour, title, compact) + note;
}

// Orders bars by a key, non-finite values last.
template <class Key>
void sortBars(std::vector<Bar>& bars, Key key) {
    // stable_sort keeps column order among equal keys. Finite values come before non-finite ones,
    // and two non-finite values compare equal. The key sets the direction: −v sorts largest first,
    // −|v| largest magnitude first.
    std::stable_sort(bars.begin(), bars.end(), [&](const Bar& a, const Bar& b) {
        const bool fa = std::isfinite(a.value), fb = std::isfinite(b.value);
        if (fa != fb) return fa;
        return fa && key(a.value) < key(b.value);
    });
}

// Vertical stacked histogram: counts[bin][verdict], with a label under each bin.
std::string histogram(const std::vector<std::array<std::size_t, 4>>& counts, const std::vector<std::string>& labels,
                      const std::string& title) {
    // left holds the count labels, bottom the bin labels under the axis; plotWidth allows 90 units
    // per bin up to 640, so one category gives a plot 90 wide.
    const int left = 50, plotHeight = 220, top = 10, bottom = 48;
    // Few bins (categories) stay narrow rather than filling the width.
    const int plotWidth = static_cast<int>(std::min<std::size_t>(640, std::max<std::size_t>(1, counts.size()) * 90));
    // tallest starts at 1 so an empty or all-zero histogram still gets a non-zero axis and no
    // division by zero.
    std::size_t tallest = 1;
    for (const auto& bin : counts) tallest = std::max(tallest, bin[0] + bin[1] + bin[2] + bin[3]);
    // Four whole-number steps up the count axis.
    const std::size_t step = (tallest + 3) / 4, peak = step * 4;
    // Bins share the plot width equally. Example: 3 categories give a plot of 270 and bins 90
    // wide.
    const double binWidth = counts.empty() ? plotWidth : static_cast<double>(plotWidth) / counts.size();
    const int width = left + plotWidth + 10, height = top + plotHeight + bottom;
    std::ostringstream s;
    s << "<svg class=\"chart\" role=\"img\" viewBox=\"0 0 " << width << " " << height << "\" width=\"" << width
      << "\" height=\"" << height << "\"><title>" << htmlEscape(title) << "</title>";
    // Five ticks from 0 to peak, peak being four steps with step rounded up from tallest/4.
    // Example: tallest 10 gives step (10 + 3)/4 = 3 and ticks 0, 3, 6, 9 and 12, so the tallest
    // bar never reaches past the top.
    for (int t = 0; t <= 4; ++t) {
        const double y = top + plotHeight - plotHeight * t / 4.0;
        s << "<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << left + plotWidth << "\" y2=\"" << y
          << "\" stroke=\"#e3e6ea\"/>";
        s << "<text class=\"v\" x=\"" << left - 6 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">"
          << step * t << "</text>";
    }
    // Past 12 bins only about every tenth bin is labelled, so value labels do not overlap.
    // Example: 20 bins give (20 + 9)/10 = 2, every second bin labelled.
    const std::size_t labelEvery = counts.size() > 12 ? (counts.size() + 9) / 10 : 1;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        double y = top + plotHeight;
        const double x = left + binWidth * i;
        // Segments stack upward in verdict order 0 to 3, each scaled to peak, so a bin's full
        // height is its total count; a verdict with no rows draws nothing, and its tooltip names
        // the bin, the count and the verdict.
        for (int v = 0; v < 4; ++v) {
            if (counts[i][v] == 0) continue;
            const double h = plotHeight * static_cast<double>(counts[i][v]) / peak;
            y -= h;
            s << "<rect x=\"" << x + 1 << "\" y=\"" << y << "\" width=\"" << std::max(binWidth - 2, 1.0)
              << "\" height=\"" << h << "\" fill=\"" << kVerdictColours[v] << "\"><title>" << htmlEscape(labels[i])
              << ": " << counts[i][v] << " " << kVerdictLabels[v] << "</title></rect>";
        }
        if (i % labelEvery == 0)
            s << "<text class=\"v\" x=\"" << x + binWidth / 2 << "\" y=\"" << top + plotHeight + 16
              << "\" text-anchor=\"middle\">" << htmlEscape(shortLabel(labels[i], 14)) << "</text>";
    }
    s << "<line x1=\"" << left << "\" y1=\"" << top + plotHeight << "\" x2=\"" << left + plotWidth << "\" y2=\""
      << top + plotHeight << "\" stroke=\"#555\"/>";
    s << "</svg>";
    return s.str();
}

// ---------------------------------------------------------------- tree pictures

// Leaves and rule results are shaded by category (or sub-model), cycling
// through eight pale fills; the matching dark ink draws score bars and borders.
const char* const kCategoryFills[8] = {"#d6e6f7", "#fbe0c3", "#d3ecd9", "#f6d5d8",
                                       "#e3dbf3", "#fdf0bf", "#cdeeee", "#eaded3"};
// Each pale fill has its dark ink at the same index; categoryFill and categoryInk take the index
// modulo 8, so category 9 looks like category 1.
const char* const kCategoryInks[8] = {"#2f6fb0", "#c06a12", "#3d9a5b", "#c8453b",
                                      "#6c5fb5", "#a88a0c", "#2b8c8c", "#8a6a4f"};

const char* categoryFill(std::size_t k) { return kCategoryFills[k % 8]; }
const char* categoryInk(std::size_t k) { return kCategoryInks[k % 8]; }

// A category's name, or "[k]" for an index the model has no name for.
std::string categoryName(const std::vector<std::string>& names, std::size_t k) {
    // Called with any index a leaf, rule or score vector may hold, so an index past the names
    // still gets a printable text.
    return k < names.size() ? names[k] : "[" + std::to_string(k) + "]";
}

// One box of a tree picture. Texts are plain and escaped where drawn.
struct TreeBox {
    enum Kind { Split, Leaf, Cut };
    Kind kind = Leaf;
    std::vector<std::string> lines;  // the first is drawn bold
    std::string tooltip;
    std::string fill = "#ffffff";
    std::string stroke = "#8a949e";
    // Shares drawn as a stacked bar under the text: (share, colour).
    std::vector<std::pair<double, std::string>> shares;
};

// A node as laid out. Its children are indices into DrawnTree::nodes, always greater than its own
// index since nodes are stored in pre-order; slot is its row, fractional for a split centred
// between its children.
struct DrawnNode {
    TreeBox box;
    std::string edge;  // label of the edge from the parent
    int depth = 0;
    std::vector<std::size_t> children;
    double slot = 0;  // horizontal position in leaf slots
};

// The part of a tree that is drawn, with what was left out.
struct DrawnTree {
    std::vector<DrawnNode> nodes;  // pre-order: nodes[0] is the root
    int depth = 0;                 // levels drawn below the root
    // fullDepth is the depth of the deepest node of the whole tree, counting the root as 0, while
    // depth is the level the picture stops at.
    int fullDepth = 0;
    // Counts over the whole tree, drawn or not, for the note under the picture.
    std::size_t totalNodes = 0, totalLeaves = 0;
    // What the grey boxes stand for: how many there are, and the nodes and leaves under them, each
    // cut subtree's own root included in cutNodes.
    std::size_t cutSubtrees = 0, cutNodes = 0, cutLeaves = 0;
    // The number of boxes without children, which is the number of rows the picture has.
    std::size_t slots = 0;
};

// Lays out a tree given by `source`, which offers
//   Ref                                  a node
//   branches(ref) -> {(child, edge label)}  none for a leaf
//   splitBox(ref), leafBox(ref) -> TreeBox
// A big tree is drawn to the deepest level (at most `maxDepth`) at which no
// more than `maxSlots` boxes stand side by side; each subtree below that is one
// grey box saying how much it holds. Every walk keeps its own stack, so a tree
// of any depth is safe.
template <class Source>
DrawnTree layoutTree(const Source& source, typename Source::Ref root, int maxDepth = 5, std::size_t maxSlots = 32) {
    using Ref = typename Source::Ref;
    DrawnTree t;
    std::vector<std::size_t> leavesAt, internalAt;
    // First pass: count leaves and internal nodes at each depth, with an explicit stack that
    // visits every node once; the counts decide how deep the picture can go.
    std::vector<std::pair<Ref, int>> stack{{root, 0}};
    while (!stack.empty()) {
        const auto [ref, d] = stack.back();
        stack.pop_back();
        // A child's depth is one more than a depth already seen, so growing both vectors to d + 1
        // keeps every index in range.
        if (leavesAt.size() <= static_cast<std::size_t>(d)) {
            leavesAt.resize(d + 1, 0);
            internalAt.resize(d + 1, 0);
        }
        ++t.totalNodes;
        t.fullDepth = std::max(t.fullDepth, d);
        const auto branches = source.branches(ref);
        if (branches.empty()) {
            ++t.totalLeaves;
            ++leavesAt[d];
        } else {
            ++internalAt[d];
            for (const auto& b : branches) stack.push_back({b.first, d + 1});
        }
    }
    // The rows a picture drawn to depth D needs: every leaf at depth D or above, plus each
    // internal node at D, which becomes a cut box. Example: a full binary tree of depth 6 needs
    // 2^D rows, so with 32 allowed it is drawn to depth 5.
    auto slotsAt = [&](int depth) {
        std::size_t n = internalAt[depth];
        for (int d = 0; d <= depth; ++d) n += leavesAt[d];
        return n;
    };
    // Starts at the deepest allowed level and steps up until the rows fit, but stops at depth 1,
    // so the root's children are drawn even when they alone exceed maxSlots.
    t.depth = std::min(maxDepth, t.fullDepth);
    while (t.depth > 1 && slotsAt(t.depth) > maxSlots) --t.depth;

    struct Pending {
        Ref ref;
        int depth;
        std::size_t parent;
        std::string edge;
    };
    const std::size_t none = static_cast<std::size_t>(-1);
    // Second pass, again with an explicit stack: each popped node is appended to nodes and linked
    // to its parent, whose index it carries.
    std::vector<Pending> pending{{root, 0, none, std::string()}};
    while (!pending.empty()) {
        Pending p = std::move(pending.back());
        pending.pop_back();
        DrawnNode node;
        node.depth = p.depth;
        node.edge = std::move(p.edge);
        const auto branches = source.branches(p.ref);
        if (branches.empty()) {
            node.box = source.leafBox(p.ref);
        } else if (p.depth >= t.depth) {
            // Summarise the subtree below the drawn depth.
            std::size_t nodes = 0, leaves = 0;
            // The subtree under a node at the drawn depth is walked in full only to count its
            // nodes and leaves; none of it is drawn.
            std::vector<Ref> below{p.ref};
            while (!below.empty()) {
                const Ref r = below.back();
                below.pop_back();
                ++nodes;
                const auto children = source.branches(r);
                if (children.empty()) ++leaves;
                for (const auto& c : children) below.push_back(c.first);
            }
            ++t.cutSubtrees;
            t.cutNodes += nodes;
            t.cutLeaves += leaves;
            node.box.kind = TreeBox::Cut;
            node.box.lines = {std::to_string(nodes) + " nodes", std::to_string(leaves) + " leaves", "not drawn"};
            node.box.tooltip = "A subtree of " + std::to_string(nodes) + " nodes and " + std::to_string(leaves) +
                               " leaves, below the depth drawn";
            node.box.fill = "#f1f3f5";
        } else {
            node.box = source.splitBox(p.ref);
            // Children are pushed last first so the first branch is popped first, keeping
            // pre-order and the "yes" branch above the "no" branch; t.nodes.size() is the index
            // this node takes when appended below.
            for (std::size_t i = branches.size(); i-- > 0;)
                pending.push_back({branches[i].first, p.depth + 1, t.nodes.size(), branches[i].second});
        }
        // The parent was appended before any of its children were popped, so its index is valid;
        // the child's index is the one it takes on the next line.
        if (p.parent != none) t.nodes[p.parent].children.push_back(t.nodes.size());
        t.nodes.push_back(std::move(node));
    }
    // Boxes without children take the next row from the top; a split sits
    // level with the middle of its children (children follow their parent).
    for (DrawnNode& n : t.nodes)
        if (n.children.empty()) n.slot = static_cast<double>(t.slots++);
    // Walking backwards handles every child before its parent, so a split is centred between its
    // first and last child. Example: children in rows 0 and 3 put their parent at row 1.5.
    for (std::size_t i = t.nodes.size(); i-- > 0;) {
        DrawnNode& n = t.nodes[i];
        if (!n.children.empty()) n.slot = (t.nodes[n.children.front()].slot + t.nodes[n.children.back()].slot) / 2;
    }
    return t;
}

// The tree drawn from left to right: the root on the left, each level a
// column, boxes without children one per row. Rows grow down the page, which
// scrolls anyway, so the drawn depth alone sets the width.
std::string treeSvg(const DrawnTree& t, const std::string& title) {
    // Each level is a column levelWidth apart holding a box boxWidth wide, leaving 48 units for
    // the curved links and their labels; each row is rowHeight tall, taller than either box
    // height.
    const int boxWidth = 120, levelWidth = 168, rowHeight = 66, splitHeight = 38, leafHeight = 56, margin = 10;
    auto boxHeight = [&](const DrawnNode& n) { return n.box.kind == TreeBox::Split ? splitHeight : leafHeight; };
    auto left = [&](const DrawnNode& n) { return static_cast<double>(margin + n.depth * levelWidth); };
    // A box's vertical centre comes from its slot, so a split lines up with the middle of its
    // children's rows.
    auto middle = [&](const DrawnNode& n) { return margin + n.slot * rowHeight + rowHeight / 2.0; };
    // Only the drawn depth sets the width. Example: drawn to depth 5 the picture is 2 × 10 + 5 ×
    // 168 + 120 = 980 units wide.
    const int width = margin * 2 + t.depth * levelWidth + boxWidth;
    const int height = margin * 2 + static_cast<int>(std::max<std::size_t>(1, t.slots)) * rowHeight;
    std::ostringstream s;
    s << "<svg class=\"tree\" role=\"img\" viewBox=\"0 0 " << width << " " << height << "\" width=\"" << width
      << "\" height=\"" << height << "\"><title>" << htmlEscape(title) << "</title>";
    // Links are drawn before any box, so the boxes painted later cover the link ends.
    for (const DrawnNode& n : t.nodes)
        for (std::size_t c : n.children) {
            const DrawnNode& child = t.nodes[c];
            const double x0 = left(n) + boxWidth, y0 = middle(n), x1 = left(child), y1 = middle(child);
            // A cubic curve leaving the parent's right edge and entering the child's left edge
            // horizontally, its control points 28 units in from each end.
            s << "<path class=\"link\" d=\"M" << x0 << " " << y0 << " C" << x0 + 28 << " " << y0 << " " << x1 - 28
              << " " << y1 << " " << x1 << " " << y1 << "\"/>";
            // The edge label sits at the midpoint of the link, shortened to 12 characters; the
            // style paints a white outline behind it so it stays readable over the line.
            s << "<text class=\"edge\" x=\"" << (x0 + x1) / 2 << "\" y=\"" << (y0 + y1) / 2 + 4
              << "\" text-anchor=\"middle\">" << htmlEscape(shortLabel(child.edge, 12)) << "</text>";
        }
    for (const DrawnNode& n : t.nodes) {
        const int h = boxHeight(n);
        const double x = left(n), y = middle(n) - h / 2.0, centre = x + boxWidth / 2.0;
        const char* kind = n.box.kind == TreeBox::Split ? "split" : n.box.kind == TreeBox::Cut ? "cut" : "leaf";
        s << "<g class=\"" << kind << "\"><title>" << htmlEscape(n.box.tooltip) << "</title><rect x=\"" << x
          << "\" y=\"" << y << "\" width=\"" << boxWidth << "\" height=\"" << h << "\" rx=\"6\" fill=\""
          << n.box.fill << "\" stroke=\"" << n.box.stroke << "\"/>";
        // At most three lines are drawn, 14 units apart; the first, bold line is shortened to 16
        // characters and the others to 18. The split sources give two lines, which fit the shorter
        // split box.
        for (std::size_t i = 0; i < n.box.lines.size() && i < 3; ++i)
            s << "<text x=\"" << centre << "\" y=\"" << y + 15 + 14 * i << "\" text-anchor=\"middle\""
              << (i == 0 ? " font-weight=\"600\"" : " class=\"v\"") << ">"
              << htmlEscape(shortLabel(n.box.lines[i], i == 0 ? 16 : 18)) << "</text>";
        // The share bar starts 10 units in and is at most boxWidth − 20 = 100 long; each segment
        // is clamped to [0, 1] of that length and follows the previous one, and a share of zero or
        // less is skipped.
        double bar = x + 10;
        for (const auto& share : n.box.shares) {
            const double w = (boxWidth - 20) * std::min(1.0, std::max(0.0, share.first));
            if (w <= 0) continue;
            s << "<rect x=\"" << bar << "\" y=\"" << y + h - 9 << "\" width=\"" << w << "\" height=\"5\" fill=\""
              << share.second << "\"/>";
            bar += w;
        }
        s << "</g>";
    }
    s << "</svg>";
    return s.str();
}

// The picture in a scrolling frame, and a note of its size and of what is cut.
std::string treePicture(const DrawnTree& t, const std::string& title) {
    std::ostringstream s;
    s << "<div class=\"scroll treebox\">" << treeSvg(t, title) << "</div><p class=\"note\">";
    // Singular and plural forms follow each count, e.g. "1 leaf" and "3 leaves".
    s << "The whole tree has " << t.totalNodes << " node" << (t.totalNodes == 1 ? "" : "s") << " and "
      << t.totalLeaves << " lea" << (t.totalLeaves == 1 ? "f" : "ves") << ", " << t.fullDepth << " level"
      << (t.fullDepth == 1 ? "" : "s") << " deep.";
    // The depth note appears only when at least one subtree was cut.
    if (t.cutSubtrees > 0)
        s << " <b>Drawn to depth " << t.depth << "</b>: the " << t.cutSubtrees << " grey box"
          << (t.cutSubtrees == 1 ? " stands" : "es stand") << " for " << t.cutNodes << " nodes (" << t.cutLeaves
          << " leaves) below that, left out so that the picture stays readable.";
    s << " Hover over a box for its full text.</p>";
    return s.str();
}

// Lists every score with its category name, NaN ones included as a dash, for a hover text.
std::string shareTooltip(const std::vector<std::string>& names, const std::vector<float>& scores) {
    std::string text;
    for (std::size_t j = 0; j < scores.size(); ++j)
        text += (j ? ", " : "") + categoryName(names, j) + " " + num(scores[j], 3);
    return text;
}

std::vector<std::pair<double, std::string>> shareBar(const std::vector<float>& scores) {
    std::vector<std::pair<double, std::string>> bar;
    double total = 0;
    for (float v : scores)
        if (std::isfinite(v) && v > 0) total += v;
    if (total <= 0) return bar;
    for (std::size_t j = 0; j < scores.size(); ++j)
        if (std::isfinite(scores[j]) && scores[j] > 0) bar.emplace_back(scores[j] / total, categoryInk(j));
    return bar;
}

// The two counts as recorded for a rule or leaf, joined by a slash; the report does not interpret
// them.
std::string countsText(const DecisionTree::Counts& c) { return std::to_string(c.first) + "/" + std::to_string(c.second); }

// Trees of the decision tree and decision-tree/PLS models: a split sends
// values greater than its threshold one way and the rest (NaN included) the
// other; the less-or-equal branch is drawn first, as "yes".
struct DecisionTreeSource {
    using Ref = const DecisionTree*;
    // The caller sets both callbacks before layout: inputName turns a split's descriptor index
    // into a column name, leaf makes the box of an answer node.
    std::function<std::string(unsigned)> inputName;
    std::function<TreeBox(const DecisionTree&)> leaf;

    // A node that isLeaf has no branches; a missing child is simply left out, so a split with only
    // one child draws one branch.
    std::vector<std::pair<Ref, std::string>> branches(Ref node) const {
        std::vector<std::pair<Ref, std::string>> out;
        if (node->isLeaf()) return out;
        if (node->getLessEqualChild()) out.emplace_back(node->getLessEqualChild(), "yes");
        if (node->getGreaterChild()) out.emplace_back(node->getGreaterChild(), "no");
        return out;
    }
    TreeBox splitBox(Ref node) const {
        TreeBox box;
        box.kind = TreeBox::Split;
        const std::string name = inputName(node->getDescriptorIndex());
        // The question is written as name ≤ threshold with five significant digits; the tooltip
        // gives nine.
        box.lines = {name, "\u2264 " + num(node->getThreshold(), 5) + " ?"};
        box.fill = "#eef1f4";
        box.tooltip = name + " \u2264 " + num(node->getThreshold(), 9) +
                      ": yes (missing values too) takes the upper branch, no the lower";
        return box;
    }
    TreeBox leafBox(Ref node) const { return leaf(*node); }
};

// Trees of the forests: the condition on a node's first child decides (first
// child when it holds, else the second); a node without a second child answers
// itself when the condition fails, drawn as a leaf of its own.
template <class Node>
struct ForestTreeSource {
    // answersItself marks the extra leaf standing for a node's own answer: it reuses the node's
    // pointer and has no branches of its own.
    struct Ref {
        const Node* node;
        bool answersItself;
    };
    std::function<std::string(unsigned)> inputName;
    std::function<TreeBox(const Node&, bool answersItself)> leaf;

    // A node without a first child is a leaf. The question drawn on a node is its first child's
    // condition, so each test is stored one level down; when the right child is missing, the same
    // node comes back as a self-answering leaf on the "no" side.
    std::vector<std::pair<Ref, std::string>> branches(const Ref& r) const {
        std::vector<std::pair<Ref, std::string>> out;
        if (r.answersItself || !r.node->left) return out;
        out.push_back({Ref{r.node->left.get(), false}, "yes"});
        if (r.node->right)
            out.push_back({Ref{r.node->right.get(), false}, "no"});
        else
            out.push_back({Ref{r.node, true}, "no"});
        return out;
    }
    // Only called for nodes that have a first child, since layoutTree asks for a split box only
    // when branches returned some.
    TreeBox splitBox(const Ref& r) const {
        const Node& first = *r.node->left;
        TreeBox box;
        box.kind = TreeBox::Split;
        const std::string name = inputName(first.descriptorIndex);
        // Forest conditions can test either direction; the tooltip says missing values take the
        // "yes" branch only for a greater-than test.
        const char* test = first.greater ? "> " : "\u2264 ";
        box.lines = {name, test + num(first.threshold, 5) + " ?"};
        box.fill = "#eef1f4";
        box.tooltip = name + " " + test + num(first.threshold, 9) + ": yes takes the upper branch, no the lower" +
                      (first.greater ? " (missing values too)" : "");
        return box;
    }
    TreeBox leafBox(const Ref& r) const { return leaf(*r.node, r.answersItself); }
};

// The name of input column `c` of the model, or "[c]" past its columns.
std::string columnName(const Model& model, std::size_t c) {
    // Used wherever a tree or rule names an input, so an index past the model's columns prints as
    // [c] instead of failing.
    return c < model.getColumnCount() ? model.getColumnName(c) : "[" + std::to_string(c) + "]";
}

// One swatch per category in the fill and ink its leaves, chips and rules use.
void categoryLegend(const std::vector<std::string>& names, std::ostream& s) {
    s << "<p class=\"legend\">";
    for (std::size_t k = 0; k < names.size(); ++k)
        s << "<span><i style=\"background:" << categoryFill(k) << ";border:1px solid " << categoryInk(k) << "\"></i>"
          << htmlEscape(names[k]) << "</span>";
    s << "</p>";
}

// A category's name in a rounded chip shaded like its leaves; an index without a name reads as
// [k].
std::string categoryChip(const std::vector<std::string>& names, std::size_t k) {
    return std::string("<span class=\"cat\" style=\"background:") + categoryFill(k) + ";border-color:" +
           categoryInk(k) + "\">" + htmlEscape(categoryName(names, k)) + "</span>";
}

// A small stacked bar, widths as percentages of its 80-pixel box, then every category's score
// separated by middle dots.
std::string scoreCell(const std::vector<std::string>& names, const std::vector<float>& scores) {
    std::ostringstream s;
    s << "<span class=\"shares\">";
    for (const auto& part : shareBar(scores))
        s << "<i style=\"width:" << num(part.first * 100, 4) << "%;background:" << part.second << "\"></i>";
    s << "</span> ";
    for (std::size_t j = 0; j < scores.size(); ++j)
        s << (j ? " \u00b7 " : "") << htmlEscape(categoryName(names, j)) << " " << num(scores[j], 3);
    return s.str();
}

void writeRuleTable(const DTreeModel& m, std::ostream& s) {
    const std::vector<std::string> names = m.getModelCategories();
    const std::vector<unsigned>& order = m.getDescriptorOrder();
    // A rule's descriptor index k refers to the model's descriptor order, so it names column
    // order[k]; an index past that order prints as [k].
    auto inputName = [&](unsigned k) {
        return k < order.size() ? columnName(m, order[k]) : "[" + std::to_string(k) + "]";
    };
    const std::vector<DTreeRule*> rules = m.getRuleset();
    const bool voting = m.isVoting();
    const std::vector<float>& weights = m.getAccuracies();
    s << "<section id=\"tree\" class=\"long\"><h2>" << (voting ? "Voting rules" : "Rules") << "</h2><p>"
      << (voting ? "Every rule whose conditions all hold votes for its category with its weight; the category with "
                   "the largest total wins, and the molecule gets that category's scores from the table below. "
                   "When no rule holds, the last rule (the default) decides."
                 : "The rules are tried in order: the first whose conditions all hold gives the category and the "
                   "scores. When none holds, the last rule (the default) decides.")
      << "</p>";
    categoryLegend(names, s);
    s << "<div class=\"scroll\"><table class=\"rules\"><tr><th class=\"n\">#</th><th>If</th><th>Then</th>"
         "<th>Scores</th>";
    if (voting) s << "<th class=\"n\">Weight</th>";
    s << "<th class=\"n\">Training</th><th class=\"n\">Validation</th><th class=\"n\">Test</th></tr>";
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const DTreeRule& rule = *rules[i];
        // The last rule is always drawn as the default, whatever conditions it holds.
        const bool isDefault = i + 1 == rules.size();
        s << "<tr><td class=\"n\">" << i + 1 << "</td><td class=\"name\">";
        // The last condition is a terminator that is never tested.
        const std::vector<ruleCondition>& conditions = rule.getConditions();
        // Conditions are shown up to but not including the last; a rule with one condition or none
        // has nothing tested and reads "always".
        const std::size_t tested = conditions.empty() ? 0 : conditions.size() - 1;
        if (isDefault) {
            s << "<i>otherwise</i> (the default rule)";
        } else if (tested == 0) {
            s << "<i>always</i>";
        } else {
            for (std::size_t c = 0; c < tested; ++c)
                s << (c ? " <b>and</b> " : "") << "<span class=\"cond\">"
                  << htmlEscape(inputName(conditions[c].getDescriptorIndex()))
                  << (conditions[c].isGreater() ? " &gt; " : " \u2264 ") << num(conditions[c].getThreshold(), 6)
                  << "</span>";
        }
        s << "</td><td>" << categoryChip(names, rule.getResult()) << "</td><td>"
          << scoreCell(names, rule.getProbabilities()) << "</td>";
        // Weights are indexed by rule position; the default rule's cell stays empty, and a rule
        // past the weights reads as a dash.
        if (voting)
            s << "<td class=\"n\">" << (isDefault ? "" : i < weights.size() ? num(weights[i], 4) : num(NAN)) << "</td>";
        s << "<td class=\"n\">" << countsText(rule.getTrainingCounts()) << "</td><td class=\"n\">"
          << countsText(rule.getValidationCounts()) << "</td><td class=\"n\">" << countsText(rule.getTestCounts())
          << "</td></tr>";
    }
    s << "</table></div>";
    // Row k holds the scores a molecule gets when category k wins the vote, so this table is
    // indexed by category, not by rule.
    if (voting) {
        const auto& rows = m.getVotingRulesetProbabilities();
        s << "<h3>Scores of the winning category</h3><table class=\"rules\"><tr><th>Winner</th><th>Scores</th></tr>";
        for (std::size_t k = 0; k < rows.size(); ++k)
            s << "<tr><td>" << categoryChip(names, k) << "</td><td>" << scoreCell(names, rows[k]) << "</td></tr>";
        s << "</table>";
    }
    s << "<p class=\"note\">Training, validation and test give the two counts the training tool recorded for each "
         "rule. Outside the applicability domain the scores are flattened (see below).</p></section>\n";
}

void writeDecisionTree(const DTreeModel& m, std::ostream& s) {
    const std::vector<std::string> names = m.getModelCategories();
    const std::vector<unsigned>& order = m.getDescriptorOrder();
    DecisionTreeSource source;
    source.inputName = [&](unsigned k) {
        return k < order.size() ? columnName(m, order[k]) : "[" + std::to_string(k) + "]";
    };
    source.leaf = [&](const DecisionTree& leaf) {
        TreeBox box;
        const unsigned k = leaf.getResult();
        const std::vector<float>& scores = leaf.getProbabilities();
        box.lines.push_back(categoryName(names, k));
        // The score shown is the one for the leaf's own category; a category index past the scores
        // reads "no score" and the bar still shows every share.
        box.lines.push_back(k < scores.size() ? "score " + num(scores[k], 3) : "no score");
        box.lines.push_back("leaf " + std::to_string(leaf.getID()) + " \u00b7 trn " + countsText(leaf.getTrainingCounts()));
        box.fill = categoryFill(k);
        box.stroke = categoryInk(k);
        box.shares = shareBar(scores);
        box.tooltip = "Leaf " + std::to_string(leaf.getID()) + ": " + categoryName(names, k) + "; scores " +
                      shareTooltip(names, scores) + "; training " + countsText(leaf.getTrainingCounts()) +
                      ", validation " + countsText(leaf.getValidationCounts()) + ", test " +
                      countsText(leaf.getTestCounts());
        return box;
    };
    s << "<section id=\"tree\" class=\"long\"><h2>Decision tree</h2><p>Each molecule starts at the root on the left "
         "and answers each question until it reaches a leaf, which gives its category and scores (the bar in "
         "each leaf shows the scores' shares). Leaves are shaded by category.</p>";
    categoryLegend(names, s);
    // A model without a tree gets a note and no picture, so layoutTree is never given a null root.
    if (m.getTree() == nullptr)
        s << "<p class=\"note\">The model holds no tree.</p>";
    else
        s << treePicture(layoutTree(source, m.getTree()), "Decision tree");
    s << "</section>\n";
}

void writeDTPLSTree(const DTPLSModel& m, std::ostream& s) {
    const std::vector<float> freeTerms = m.getFreeTerms();
    const std::vector<float> uncertainties = m.getUncertainties();
    DecisionTreeSource source;
    // Split indices here are plain column numbers, external descriptors included, unlike
    // writeDecisionTree, which maps them through the descriptor order.
    source.inputName = [&](unsigned c) { return columnName(m, c); };
    source.leaf = [&](const DecisionTree& leaf) {
        TreeBox box;
        const unsigned k = leaf.getResult();
        // A leaf's result k picks sub-model k, shown 1-based; it is drawn as usable only when both
        // the free terms and the uncertainties have an entry k, otherwise in red.
        const bool held = k < freeTerms.size() && k < uncertainties.size();
        box.lines.push_back("Sub-model " + std::to_string(k + 1));
        if (held) {
            box.lines.push_back("free term " + num(freeTerms[k], 4));
            box.lines.push_back("uncertainty \u00b1" + num(uncertainties[k], 3));
            box.fill = categoryFill(k);
            box.stroke = categoryInk(k);
            box.tooltip = "Leaf " + std::to_string(leaf.getID()) + ": sub-model " + std::to_string(k + 1) +
                          ", free term " + num(freeTerms[k], 9) + ", uncertainty " + num(uncertainties[k], 6);
        } else {
            box.lines.push_back("not in the model");
            box.fill = "#f6d5d8";
            box.stroke = "#c8453b";
            box.tooltip = "Leaf " + std::to_string(leaf.getID()) + " selects sub-model " + std::to_string(k + 1) +
                          ", which the model does not hold: molecules reaching it cannot be predicted";
        }
        return box;
    };
    s << "<section id=\"tree\" class=\"long\"><h2>Decision tree and its sub-models</h2><p>The tree picks one linear "
         "sub-model per molecule: from the root on the left, it answers each question until it reaches a leaf. "
         "Each leaf names its "
         "sub-model, whose coefficients are charted under Inputs.</p>";
    if (m.getTree() == nullptr) {
        s << "<p class=\"note\">The model holds no tree.</p>";
    } else {
        s << treePicture(layoutTree(source, m.getTree()), "Decision tree with a sub-model per leaf");
        if (!m.getExternalDescriptors().empty())
            s << "<p class=\"note\">The tree's inputs are counted over all columns, external descriptors first, "
                 "as <code>qsm predict</code> routes rows.</p>";
    }
    s << "<table><tr><th>Sub-model</th><th class=\"n\">Free term</th><th class=\"n\">Uncertainty</th></tr>";
    // One row per free term; a sub-model without an uncertainty reads as a dash.
    for (std::size_t k = 0; k < freeTerms.size(); ++k)
        s << "<tr><td><span class=\"cat\" style=\"background:" << categoryFill(k) << ";border-color:"
          << categoryInk(k) << "\">Sub-model " << k + 1 << "</span></td><td class=\"n\">" << num(freeTerms[k], 6)
          << "</td><td class=\"n\">" << (k < uncertainties.size() ? "\u00b1" + num(uncertainties[k], 4) : num(NAN))
          << "</td></tr>";
    s << "</table></section>\n";
}

// Node is the type the root pointer points to, so one template serves both forest node kinds; the
// callbacks capture m and the caller's objects by reference and are used only during this call.
template <class Tree, class Leaf>
std::string forestTreePicture(const Model& m, const Tree& tree, Leaf leaf, const std::string& title) {
    using Node = typename std::remove_reference<decltype(*tree.getRoot())>::type;
    ForestTreeSource<Node> source;
    source.inputName = [&](unsigned c) { return columnName(m, c); };
    source.leaf = leaf;
    // An empty tree gets a note instead of a picture, so layoutTree never sees a null node.
    if (!tree.getRoot()) return "<p class=\"note\">This tree is empty.</p>";
    return treePicture(layoutTree(source, typename ForestTreeSource<Node>::Ref{tree.getRoot().get(), false}), title);
}

// chosen is 1-based, 0 meaning no tree was asked for; picture receives the 0-based index, so tree
// 1 is trees[0]. checkReportOptions has already rejected a number past the forest.
void writeForestTrees(const Model& m, std::size_t trees, std::size_t chosen, bool classification,
                      const std::function<std::string(std::size_t)>& picture, std::ostream& s) {
    s << "<section id=\"tree\" class=\"long\"><h2>Trees of the forest</h2><p>The forest holds <b>" << trees
      << "</b> tree" << (trees == 1 ? "" : "s") << "; "
      << (classification ? "each votes for a category, and a category's score is its share of the votes."
                         : "the prediction is the mean of their values.")
      << "</p>";
    if (chosen == 0) {
        s << "<p class=\"note\">Trees are drawn on request: <code>qsm report MODEL --forest-tree 1</code> draws the "
             "first.</p>";
    } else {
        s << "<h3>Tree " << chosen << " of " << trees << "</h3><p>Each molecule starts at the root on the left and "
                                                         "answers each question until it reaches a leaf.";
        if (classification)
            s << " Leaves are shaded by the category they vote for.</p>";
        else
            s << " Leaves are shaded by their value, darker for larger.</p>";
        // Only a classification forest has categories to put in a legend.
        if (const auto* cat = dynamic_cast<const CatModel*>(&m)) categoryLegend(cat->getModelCategories(), s);
        s << picture(chosen - 1);
    }
    s << "</section>\n";
}

// Only tree-based models get this section: a DTreeModel as its rules or its tree, a DTPLSModel as
// its routing tree and sub-models, forests as one chosen tree; other models write nothing here.
void writeTrees(const Model& model, const ReportOptions& options, std::ostream& s) {
    if (const auto* m = dynamic_cast<const DTreeModel*>(&model)) {
        if (m->isRuleset())
            writeRuleTable(*m, s);
        else
            writeDecisionTree(*m, s);
    } else if (const auto* m = dynamic_cast<const DTPLSModel*>(&model)) {
        writeDTPLSTree(*m, s);
    } else if (const auto* m = dynamic_cast<const RandomForestClassificationModel*>(&model)) {
        const std::vector<std::string> names = m->getModelCategories();
        const auto trees = m->getTreeEnsemble();
        writeForestTrees(model, trees.size(), options.forestTree, true, [&](std::size_t i) {
            return forestTreePicture(model, trees[i], [&](const Classifiers::ClassificationNode& n, bool itself) {
                TreeBox box;
                // Labels are the decimal texts of category indices.
                char* end = nullptr;
                errno = 0;
                // strtoul also accepts leading spaces and signs, so the first character must be a
                // digit; the whole label must be read, errno stay 0 and the index name a category.
                // Example: "2" with three categories is category 3, while "+1" or "7" names none
                // and is shaded red.
                const unsigned long k = std::strtoul(n.label.c_str(), &end, 10);
                const bool isIndex = !n.label.empty() && end != nullptr && *end == '\0' && errno == 0 &&
                                     std::isdigit(static_cast<unsigned char>(n.label[0])) && k < names.size();
                box.lines.push_back(isIndex ? names[k] : "label \u201c" + n.label + "\u201d");
                box.lines.push_back(isIndex ? "category " + std::to_string(k + 1) : "names no category");
                if (itself) box.lines.push_back("no second branch");
                box.fill = isIndex ? categoryFill(k) : "#f6d5d8";
                box.stroke = isIndex ? categoryInk(k) : "#c8453b";
                box.tooltip = (itself ? "The node answers itself: " : "Leaf: ") +
                              (isIndex ? "votes for " + names[k] : "label \u201c" + n.label + "\u201d names no category");
                return box;
            }, "Tree " + std::to_string(i + 1) + " of the forest");
        }, s);
    } else if (const auto* m = dynamic_cast<const RandomForestRegressionModel*>(&model)) {
        const auto trees = m->getTreeEnsemble();
        writeForestTrees(model, trees.size(), options.forestTree, false, [&](std::size_t i) {
            // Leaf shading spans the values of this tree's nodes.
            float low = INFINITY, high = -INFINITY;
            // Walks the whole tree with an explicit stack for its lowest and highest finite node
            // values, internal nodes included, to set the ends of the colour scale.
            std::vector<const Classifiers::RegressionNode*> stack;
            if (trees[i].getRoot()) stack.push_back(trees[i].getRoot().get());
            while (!stack.empty()) {
                const Classifiers::RegressionNode* n = stack.back();
                stack.pop_back();
                if (std::isfinite(n->value)) {
                    low = std::min(low, n->value);
                    high = std::max(high, n->value);
                }
                if (n->left) stack.push_back(n->left.get());
                if (n->right) stack.push_back(n->right.get());
            }
            return forestTreePicture(model, trees[i], [&](const Classifiers::RegressionNode& n, bool itself) {
                TreeBox box;
                box.lines.push_back(num(n.value, 4));
                box.lines.push_back(itself ? "no second branch" : "leaf value");
                // share runs from 0 at the lowest value to 1 at the highest, 0.5 when the tree has
                // a single value or the node's value is not finite; the red, green and blue parts
                // fall from 236, 243, 250 at 0 to 126, 173, 220 at 1, so larger values are darker.
                const double share = high > low && std::isfinite(n.value) ? (n.value - low) / (high - low) : 0.5;
                char fill[16];
                std::snprintf(fill, sizeof fill, "#%02x%02x%02x", static_cast<int>(236 - 110 * share),
                              static_cast<int>(243 - 70 * share), static_cast<int>(250 - 30 * share));
                box.fill = fill;
                box.stroke = "#2f6fb0";
                box.tooltip = (itself ? "The node answers itself: " : "Leaf: ") + num(n.value, 9);
                return box;
            }, "Tree " + std::to_string(i + 1) + " of the forest");
        }, s);
    }
}

// ---------------------------------------------------------------- page parts

const char* const kStyle = R"css(
:root{--ink:#1f2933;--muted:#5f6b7a;--line:#d9dee4;--card:#fff;--bg:#f4f6f8;--accent:#2f6fb0}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
main{max-width:1100px;margin:0 auto;padding:24px}
header.top{background:#20364f;color:#fff;padding:22px 24px;border-radius:8px;margin-bottom:18px}
header.top h1{margin:0 0 4px;font-size:26px;overflow-wrap:anywhere}
header.top .long{color:#d5e2f0;margin:0 0 12px;overflow-wrap:anywhere}
header.top dl{display:grid;grid-template-columns:max-content 1fr;gap:2px 16px;margin:0}
header.top dt{color:#a9bfd6}
header.top dd{margin:0;overflow-wrap:anywhere}
section{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:18px 22px;margin-bottom:18px}
h2{font-size:19px;margin:0 0 12px;color:#20364f}
h3{font-size:16px;margin:18px 0 8px}
p{margin:6px 0}
.note{color:var(--muted);font-size:13px}
table{border-collapse:collapse;margin:6px 0}
th,td{padding:4px 10px;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}
th{background:#eef1f4;font-weight:600}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
td.name{overflow-wrap:anywhere;max-width:420px}
td.note{font-size:13px}
.tag{display:inline-block;font-size:12px;padding:0 7px;border-radius:9px;background:#e6eefa;color:#23508a}
.tag.ext{background:#fbe8d0;color:#8a4b0c}
.verdict{display:inline-block;font-size:12px;padding:0 7px;border-radius:9px;color:#fff}
.chart{max-width:100%;height:auto;font-size:12px;fill:var(--ink)}
.chart text.v{fill:var(--muted)}
.charts{display:flex;flex-wrap:wrap;gap:12px 28px}
.charts>div{flex:1 1 420px;min-width:0}
.confusion td.c{text-align:right;min-width:56px;font-variant-numeric:tabular-nums}
.confusions{display:flex;flex-wrap:wrap;gap:8px 32px}
.legend span{display:inline-block;margin-right:14px;font-size:13px}
.legend i{display:inline-block;width:11px;height:11px;border-radius:2px;margin-right:5px;vertical-align:-1px}
.domain li{margin:4px 0}
iframe.description{width:100%;border:1px solid var(--line);border-radius:6px;background:#fff;resize:vertical}
.scroll{overflow-x:auto}
.tree{font-size:12px;fill:var(--ink)}
.tree text.v{fill:#3e4a57;font-size:11px}
.tree text.edge{fill:#3e4a57;font-size:11px;paint-order:stroke;stroke:#fff;stroke-width:4px;stroke-linejoin:round}
.tree path.link{fill:none;stroke:#9aa3ad;stroke-width:1.4}
.tree g.cut rect{stroke-dasharray:4 3}
.treebox{border:1px solid var(--line);border-radius:6px;padding:4px;background:#fbfcfd;margin:8px 0}
.cat{display:inline-block;padding:0 8px;border:1px solid;border-radius:9px;font-size:13px;overflow-wrap:anywhere}
.shares{display:inline-flex;width:80px;height:8px;background:#eef1f4;vertical-align:middle;border-radius:2px;overflow:hidden}
.shares i{display:block;height:100%}
.cond{background:#eef1f4;border-radius:4px;padding:0 5px;overflow-wrap:anywhere}
table.rules td{font-size:14px}
@media print{
 body{background:#fff;font-size:12px;-webkit-print-color-adjust:exact;print-color-adjust:exact}
 main{max-width:none;padding:0}
 header.top{background:#fff;color:#000;border:1px solid #000}
 header.top .long,header.top dt{color:#333}
 section{border:none;border-top:1px solid #999;border-radius:0;padding:10px 0;break-inside:avoid-page}
 section.long{break-inside:auto}
 iframe.description{resize:none;border:none}
 .tree{max-width:100%;height:auto}
 .treebox{overflow:visible}
}
)css";

// The value is written as given, so callers escape it first; the key is always a fixed text.
void keyValue(std::ostream& s, const std::string& key, const std::string& htmlValue) {
    s << "<dt>" << key << "</dt><dd>" << htmlValue << "</dd>";
}

void writeHeader(const Model& model, std::ostream& s) {
    const auto* cont = dynamic_cast<const ContModel*>(&model);
    const auto* cat = dynamic_cast<const CatModel*>(&model);
    s << "<header class=\"top\" id=\"model\"><h1>" << htmlEscape(model.getModelName()) << "</h1>";
    // The long name goes through escapeLines so its line breaks survive; an empty one leaves no
    // paragraph.
    if (!model.getModelLongName().empty()) s << "<p class=\"long\">" << escapeLines(model.getModelLongName()) << "</p>";
    s << "<dl>";
    keyValue(s, "Method", htmlEscape(methodName(model)));
    // Any model that is not a CatModel is labelled continuous, ContModel or not.
    keyValue(s, "Kind", cat ? "Categorical (classification)" : "Continuous (regression)");
    if (cont) {
        keyValue(s, "Units", htmlEscape(cont->getUnitsAsString()));
        keyValue(s, "Expected range", num(cont->getRange().first) + " to " + num(cont->getRange().second));
    }
    if (cat) {
        std::string names;
        // Category names are escaped one by one and joined with commas; no categories reads
        // "none".
        for (const auto& name : cat->getModelCategories())
            names += (names.empty() ? "" : ", ") + htmlEscape(name);
        keyValue(s, "Categories", names.empty() ? "none" : names);
    }
    keyValue(s, "Result column", htmlEscape(model.getModelHeader()));
    keyValue(s, "Model ID", model.getModelID().empty() ? "none recorded" : htmlEscape(model.getModelID()));
    keyValue(s, "Format version", std::to_string(model.getModelVersion()));
    if (!model.getModelDescription().empty()) keyValue(s, "Description", escapeLines(model.getModelDescription()));
    s << "</dl></header>\n";
}

// Per-input values a model class has, for the inputs table and the charts.
struct InputValues {
    // A heading and one value per input column; a vector shorter than the column count leaves
    // later table cells blank and gives NaN bars in charts.
    std::string heading;
    std::vector<float> values;
};

// Several casts can match one model; each match adds its columns in the order tested here, which
// is the order of the inputs table's columns.
std::vector<InputValues> inputValues(const Model& model) {
    std::vector<InputValues> columns;
    if (const auto* m = dynamic_cast<const RandomForestClassificationModel*>(&model))
        columns.push_back({"Importance", m->getDescriptorImportances()});
    if (const auto* m = dynamic_cast<const PLSModel*>(&model)) {
        columns.push_back({"Coefficient", m->getModelCoefficients()});
        columns.push_back({"Scaled coefficient", m->getModelRawCoefficients()});
    }
    if (const auto* m = dynamic_cast<const GaussianProcessContModel*>(&model)) {
        columns.push_back({"Length scale", m->getScales()});
        columns.push_back({"Normalised scale", m->getNormScales()});
    }
    if (const auto* m = dynamic_cast<const GaussianProcessCatModel*>(&model)) {
        columns.push_back({"Length scale", m->getScales()});
        columns.push_back({"Normalised scale", m->getNormScales()});
    }
    // Coefficients are stored one row per input with one value per sub-model; this regroups them
    // into one column per sub-model, at most eight, with NaN where an input's row is short.
    if (const auto* m = dynamic_cast<const DTPLSModel*>(&model)) {
        const auto coefficients = m->getModelCoefficients();
        std::size_t models = 0;
        for (const auto& row : coefficients) models = std::max(models, row.size());
        for (std::size_t k = 0; k < models && k < 8; ++k) {
            InputValues v{"Sub-model " + std::to_string(k + 1), {}};
            for (const auto& row : coefficients) v.values.push_back(k < row.size() ? row[k] : std::nanf(""));
            columns.push_back(v);
        }
    }
    if (const auto* m = dynamic_cast<const AlertModel*>(&model)) columns.push_back({"Alert threshold", m->getThresholds()});
    return columns;
}

// One bar per model column, in column order; a column past values gets NaN and so no bar.
std::vector<Bar> barsOf(const Model& model, const std::vector<float>& values) {
    std::vector<Bar> bars;
    for (std::size_t c = 0; c < model.getColumnCount(); ++c)
        bars.push_back({model.getColumnName(c), c < values.size() ? values[c] : std::nan("")});
    return bars;
}

void writeInputs(const Model& model, std::ostream& s) {
    const std::size_t d = model.getColumnCount();
    const std::size_t external = model.getExternalDescriptors().size();
    const std::vector<InputValues> columns = inputValues(model);
    s << "<section id=\"inputs\" class=\"long\"><h2>Inputs</h2>";
    // The text follows the column count and says which leading inputs are external descriptors.
    s << "<p>The model takes " << d << " input" << (d == 1 ? "" : "s") << " in this order";
    if (external > 0)
        s << "; " << (external == 1 ? std::string("the first is an external descriptor")
                                     : "the first " + std::to_string(external) + " are external descriptors")
          << " (values computed outside the molecule toolkit, supplied by the caller)";
    s << ".</p>";

    // Charts first: they are what people look at.
    if (const auto* m = dynamic_cast<const RandomForestClassificationModel*>(&model)) {
        // Importances are sorted largest first with the key −v before the limit of 40 cuts the
        // list.
        std::vector<Bar> bars = barsOf(model, m->getDescriptorImportances());
        sortBars(bars, [](double v) { return -v; });
        s << "<h3>Importance in the forest</h3><p class=\"note\">Largest first. An input the trees split on "
             "often and usefully has a large importance.</p>"
          << chartWithLimit(bars, false, "#2f6fb0", "Descriptor importances");
    }
    if (const auto* m = dynamic_cast<const PLSModel*>(&model)) {
        std::vector<Bar> bars = barsOf(model, m->getModelCoefficients());
        std::vector<Bar> scaled = barsOf(model, m->getModelRawCoefficients());
        // Each set is sorted by magnitude on its own, so one input may sit at different places in
        // the two panels.
        sortBars(bars, [](double v) { return -std::fabs(v); });
        sortBars(scaled, [](double v) { return -std::fabs(v); });
        s << "<h3>Coefficients</h3><p>Prediction = " << num(m->getFreeTerm(), 6)
          << " + the sum of coefficient \u00d7 input.</p><p class=\"note\">Largest magnitude first; blue raises the "
             "prediction, red lowers it. A coefficient is per unit of its input; the scaled coefficients (as the "
             "model's description names the second set) compare inputs of unlike ranges.</p>"
          << "<div class=\"charts\"><div><h3>Coefficient</h3>"
          << chartWithLimit(bars, true, "#2f6fb0", "Coefficients", true) << "</div><div><h3>Scaled coefficient</h3>"
          << chartWithLimit(scaled, true, "#2f6fb0", "Scaled coefficients", true) << "</div></div>";
    }
    if (dynamic_cast<const DTPLSModel*>(&model) != nullptr) {
        s << "<h3>Coefficients of each sub-model</h3><p class=\"note\">The tree picks one linear sub-model per "
             "molecule. Blue raises the prediction, red lowers it.</p><div class=\"charts\">";
        // One compact chart per column from inputValues, in input order and unsorted, each cut to
        // 40 bars.
        for (const InputValues& v : columns)
            s << "<div><h3>" << v.heading << "</h3>" << chartWithLimit(barsOf(model, v.values), true, "#2f6fb0", v.heading, true)
              << "</div>";
        s << "</div>";
    }
    const std::vector<float>* scales = nullptr;
    std::vector<float> normalised;
    if (const auto* m = dynamic_cast<const GaussianProcessContModel*>(&model)) {
        scales = &m->getScales();
        normalised = m->getNormScales();
    } else if (const auto* m = dynamic_cast<const GaussianProcessCatModel*>(&model)) {
        scales = &m->getScales();
        normalised = m->getNormScales();
    }
    if (scales != nullptr) {
        // Normalised scales that are all zero were not computed; then only the raw scales are
        // charted, and they set the order.
        const bool hasNormalised =
            std::any_of(normalised.begin(), normalised.end(), [](float v) { return v != 0.0f; });
        // Rows in one order for both panels: most influential (shortest scale) first.
        std::vector<std::size_t> order(d);
        std::iota(order.begin(), order.end(), 0);
        const std::vector<float>& key = hasNormalised ? normalised : *scales;
        // One order for both panels: finite keys ascending, the rest last. Example: keys 0.8, NaN
        // and 0.2 order the columns 3, 1, 2 (1-based). The charts are built from this order and
        // not sorted again.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const float ka = a < key.size() ? key[a] : NAN, kb = b < key.size() ? key[b] : NAN;
            if (std::isfinite(ka) != std::isfinite(kb)) return std::isfinite(ka);
            return std::isfinite(ka) && ka < kb;
        });
        std::vector<Bar> raw, norm;
        for (std::size_t c : order) {
            raw.push_back({model.getColumnName(c), c < scales->size() ? (*scales)[c] : NAN});
            norm.push_back({model.getColumnName(c), c < normalised.size() ? normalised[c] : NAN});
        }
        s << "<h3>Length scales</h3><p class=\"note\">A short length scale means the prediction changes quickly "
             "with that input: the shortest (most influential) come first.";
        if (!hasNormalised) s << " Normalised scales need the size of the descriptor pool, which this model does not record.";
        else s << " Normalised scales divide by each input's spread in the training set, so inputs compare directly.";
        s << "</p><div class=\"charts\"><div><h3>Length scale</h3>"
          << chartWithLimit(raw, false, "#6c5fb5", "Length scales", true) << "</div>";
        if (hasNormalised)
            s << "<div><h3>Normalised length scale</h3>" << chartWithLimit(norm, false, "#3d8f8a", "Normalised length scales", true)
              << "</div>";
        s << "</div>";
    }

    // Descriptor notes get a column when any says more than the name.
    auto noteOf = [&](std::size_t c) {
        // getDescriptors starts after the external descriptors, hence the shift by external; an
        // external input has no note, and a note equal to the column name adds nothing and counts
        // as empty.
        if (c < external) return std::string();
        const std::string& note = model.getDescriptors()[c - external].second;
        return note == model.getColumnName(c) ? std::string() : note;
    };
    bool notes = false;
    // The Note column appears only when at least one input has a note.
    for (std::size_t c = 0; c < d; ++c) notes = notes || !noteOf(c).empty();
    s << "<h3>All inputs</h3><div class=\"scroll\"><table><tr><th class=\"n\">#</th><th>Name</th><th>Kind</th>";
    for (const InputValues& v : columns) s << "<th class=\"n\">" << v.heading << "</th>";
    if (notes) s << "<th>Note</th>";
    s << "</tr>";
    for (std::size_t c = 0; c < d; ++c) {
        s << "<tr><td class=\"n\">" << c + 1 << "</td><td class=\"name\">" << htmlEscape(model.getColumnName(c));
        s << "</td><td>" << (c < external ? "<span class=\"tag ext\">external</span>" : "<span class=\"tag\">descriptor</span>")
          << "</td>";
        // Values show six significant digits; a column shorter than this input leaves the cell
        // blank.
        for (const InputValues& v : columns) s << "<td class=\"n\">" << (c < v.values.size() ? num(v.values[c], 6) : "") << "</td>";
        if (notes) s << "<td class=\"note name\">" << htmlEscape(noteOf(c)) << "</td>";
        s << "</tr>";
    }
    s << "</table></div></section>\n";
}

// A confusion matrix with observed categories as rows and predicted ones as
// columns (element (i, j) of the record counts predicted i, observed j). Cells
// are shaded by their share of the observed row: the diagonal in green, the
// errors in red.
void writeConfusion(const std::string& title, const Matrix& m, const std::vector<std::string>& names, std::ostream& s) {
    const std::size_t n = names.size();
    s << "<div><h3>" << title << "</h3>";
    // No categories, or a matrix smaller than the category count, is treated as not recorded.
    if (n == 0 || m.rows() < n || m.cols() < n) {
        s << "<p class=\"note\">Not recorded.</p></div>";
        return;
    }
    double total = 0;
    std::vector<double> observed(n, 0), predicted(n, 0);
    // predicted[i] sums row i of the record and observed[j] its column j, following its
    // (predicted, observed) layout; total is the number of molecules counted.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const double v = m(static_cast<unsigned>(i), static_cast<unsigned>(j));
            predicted[i] += v;
            observed[j] += v;
            total += v;
        }
    s << "<table class=\"confusion\"><tr><th rowspan=\"2\">Observed</th><th colspan=\"" << n
      << "\" style=\"text-align:center\">Predicted</th><th rowspan=\"2\" class=\"n\">Sensitivity</th>"
         "<th rowspan=\"2\" class=\"n\">Specificity</th><th rowspan=\"2\" class=\"n\">Precision</th></tr><tr>";
    for (const auto& name : names) s << "<th class=\"n\">" << htmlEscape(name) << "</th>";
    s << "</tr>";
    for (std::size_t r = 0; r < n; ++r) {
        s << "<tr><th>" << htmlEscape(names[r]) << "</th>";
        for (std::size_t c = 0; c < n; ++c) {
            // The display is transposed: table row r, column c shows record element (c, r),
            // observed by predicted.
            const double v = m(static_cast<unsigned>(c), static_cast<unsigned>(r));
            const double share = observed[r] > 0 ? v / observed[r] : 0;
            // The shade is the cell's share of its observed row times 0.75, plus 0.05 for any
            // non-zero cell so a small count still shows. Example: 15 of 20 on the diagonal gives
            // 0.75 × 0.75 + 0.05 = 0.6125.
            const double alpha = std::min(1.0, std::max(0.0, share)) * 0.75;
            const char* rgb = r == c ? "61,154,91" : "200,69,59";
            char style[80];
            std::snprintf(style, sizeof style, "background:rgba(%s,%.3f)", rgb, alpha + (v > 0 ? 0.05 : 0));
            s << "<td class=\"c\" style=\"" << style << "\">" << num(v, 6) << "</td>";
        }
        const double tp = m(static_cast<unsigned>(r), static_cast<unsigned>(r));
        // For category r, false positives are the rest of what was predicted r, false negatives
        // the rest of what was observed r, true negatives everything else. A category never
        // observed or never predicted gives 0/0, which is NaN and prints as a dash.
        const double fp = predicted[r] - tp, fn = observed[r] - tp, tn = total - tp - fp - fn;
        s << "<td class=\"n\">" << num(tp / observed[r], 3) << "</td><td class=\"n\">" << num(tn / (tn + fp), 3)
          << "</td><td class=\"n\">" << num(tp / predicted[r], 3) << "</td></tr>";
    }
    s << "</table></div>";
}

// Each set's pair is read as kappa and accuracy for a categorical model and as R² and RMSE
// otherwise; the headings switch with it.
void writeQuality(const Model& model, std::ostream& s) {
    const bool categorical = dynamic_cast<const CatModel*>(&model) != nullptr;
    s << "<section id=\"quality\"><h2>Quality</h2>";
    const char* first = categorical ? "Cohen's kappa" : "R\u00b2";
    const char* second = categorical ? "Accuracy" : "RMSE";
    s << "<table><tr><th>Set</th><th class=\"n\">" << first << "</th><th class=\"n\">" << second << "</th></tr>";
    const std::pair<const char*, std::pair<float, float>> sets[] = {{"Training", model.getTrainingSetStats()},
                                                                    {"Validation", model.getValidationSetStats()},
                                                                    {"Test", model.getTestSetStats()}};
    for (const auto& set : sets)
        s << "<tr><td>" << set.first << "</td><td class=\"n\">" << num(set.second.first) << "</td><td class=\"n\">"
          << num(set.second.second) << "</td></tr>";
    s << "</table>";
    // PLS models add their cross-validated Q² and component count.
    if (const auto* m = dynamic_cast<const PLSModel*>(&model))
        s << "<p>Cross-validated Q\u00b2 " << num(m->getQsqr()) << " with " << m->getComponents()
          << " PLS component" << (m->getComponents() == 1 ? "" : "s") << ".</p>";
    s << "<p class=\"note\">"
      << (categorical ? "Kappa is agreement beyond chance (1 is perfect, 0 no better than chance); accuracy is the "
                        "share of molecules put in their observed category."
                      : "R\u00b2 is the squared correlation between predicted and observed values (1 is perfect); RMSE is "
                        "the typical error, in "
                        "the model's units.")
      << " A set the model was not tested on reads 0 or \u2013.</p>";
    if (const auto* cat = dynamic_cast<const CatModel*>(&model)) {
        const std::vector<std::string> names = cat->getModelCategories();
        s << "<h3>Confusion matrices</h3><div class=\"confusions\">";
        writeConfusion("Training set", cat->getTrainingConfusionMatrix(), names, s);
        writeConfusion("Validation set", cat->getValidationConfusionMatrix(), names, s);
        writeConfusion("Test set", cat->getTestConfusionMatrix(), names, s);
        s << "</div><p class=\"note\">Rows are the observed categories, columns the predicted ones; green cells are "
             "right, red ones wrong, darker for a larger share of the row. Sensitivity: share of a category's "
             "molecules found. Specificity: share of the other molecules kept out of it. Precision: share of the "
             "molecules put in it that belong there (the model's own description calls this specificity).</p>";
    }
    s << "</section>\n";
}

// The record the model builder gives a model packed from coefficients alone:
// three synthetic rows, row i holding 100 + i x j in column j, so column j
// averages 100 + j. It stands in for training data that the model never had.
bool isSyntheticRecord(const HOTI* record) {
    // Only a record of three samples whose every mean equals 100 + j within a relative 1e-9
    // counts; a null record or one with no dimension never does.
    if (record == nullptr || record->sampleCount != 3 || record->dimension == 0) return false;
    for (std::uint32_t j = 0; j < record->dimension; ++j)
        if (std::fabs(record->means[j] - (100.0 + j)) > 1e-9 * (100.0 + j)) return false;
    return true;
}

// writeDomain calls this only for a record with a dimension, so the counts it prints exist.
void describeRecord(const HOTI* record, std::ostream& s) {
    if (isSyntheticRecord(record)) {
        s << "<li>The model's training-set summary is <b>not made from training molecules</b>: it holds three "
             "synthetic rows over <b>"
          << record->dimension << "</b> input" << (record->dimension == 1 ? "" : "s")
          << ", written when the model was packed from its coefficients alone.</li>";
        return;
    }
    s << "<li>The training set's spread is summarised from <b>" << record->sampleCount << "</b> training molecules over <b>"
      << record->dimension << "</b> input" << (record->dimension == 1 ? "" : "s") << ", using the <b>"
      << record->componentCount << "</b> leading principal component" << (record->componentCount == 1 ? "" : "s")
      << ".</li>";
}

void writeDomain(const Model& model, std::ostream& s) {
    const HOTI* record = model.getHotellingsData();
    const bool hasRecord = record != nullptr && record->dimension > 0;
    s << "<section id=\"domain\"><h2>Applicability domain</h2><ul class=\"domain\">";
    const auto* cont = dynamic_cast<const ContModel*>(&model);
    const Model_Method method = model.getModelMethod();
    // Only these methods get the 95% and 99% region texts, and only for a ContModel; other
    // continuous models fall through to the branches below.
    const bool testsCont = method == METHOD_PLS || method == METHOD_RBF || method == METHOD_RANDOM_FOREST_REGRESSION;

    s << "<li>A molecule is in the domain when it resembles the training set: its distance from the training "
         "molecules' centre, measured along the directions in which they vary (Hotelling's T\u00b2), is below a "
         "limit. The further out, the less the prediction is to be trusted.</li>";
    if (hasRecord) describeRecord(record, s);

    if (testsCont && cont != nullptr) {
        // Units of kind OTHER are left out of the texts; any other kind follows each uncertainty
        // after a space.
        const std::string units = cont->getModelUnits() == ContModelUnits::OTHER
                                      ? std::string()
                                      : " " + htmlEscape(cont->getUnitsAsString());
        // A zero coefficient means that limit is not set. The branches cover neither limit, no
        // record, and then each of the two limits in turn.
        const bool has95 = cont->getHotellings95Coeff() != 0.0f, has99 = cont->getHotellings99Coeff() != 0.0f;
        if (!has95 && !has99) {
            // Both coefficients 0: predictions hold rows against no limit, and
            // the verdicts say "not tested" for every row.
            s << "<li><b>This model has no real applicability domain</b>: both of its T\u00b2 coefficients are 0, so "
                 "it sets no limit and no molecule is tested against its training set; no molecule counts as "
                 "inside or outside a region. Every prediction carries the same uncertainty, <b>\u00b1"
              << num(cont->getModel99Uncertainty()) << "</b>" << units << ".</li>";
        } else if (!hasRecord) {
            s << "<li><b>This model holds no training-set summary</b>: every molecule counts as outside its "
                 "domain.</li>";
        } else {
            const double l95 = t2Limit(record, cont->getHotellings95Coeff());
            const double l99 = t2Limit(record, cont->getHotellings99Coeff());
            // l95 is NaN when the coefficient is zero or the record cannot give a limit; the 99%
            // text then starts "Below" instead of "Between l95 and".
            if (std::isnan(l95))
                s << "<li>The model sets <b>no usable 95% limit</b> (its coefficient is "
                  << num(cont->getHotellings95Coeff()) << "), so no molecule counts as inside the 95% region.</li>";
            else
                s << "<li>Molecules with T\u00b2 below <b>" << num(l95) << "</b> (the 95% region) are predicted with an "
                  << "uncertainty of <b>\u00b1" << num(cont->getModel95Uncertainty()) << "</b>" << units << ".</li>";
            if (!has99)
                s << "<li>The model sets no 99% limit: every molecule outside the 95% region counts as outside the "
                     "domain and gets <b>\u00b1"
                  << num(cont->getModel99Uncertainty()) << "</b>" << units << ".</li>";
            else
                s << "<li>" << (std::isnan(l95) ? "Below <b>" : "Between " + num(l95) + " and <b>") << num(l99)
                  << "</b> (the 99% region) the uncertainty is "
                  << "<b>\u00b1" << num(cont->getModel99Uncertainty()) << "</b>" << units << ". Beyond that the molecule is "
                  << "<b>outside the domain</b>: the value is still computed but its uncertainty is reported as "
                  << num(ContModel::OUTSIDE_UNCERTAINTY, 3) << ", meaning \u201cdo not trust\u201d.</li>";
        }
    } else if (const auto* m = dynamic_cast<const DTPLSModel*>(&model)) {
        // With no record, t2Limit gives NaN and the limit prints as a dash.
        s << "<li>Molecules with T\u00b2 below <b>" << num(t2Limit(record, m->getHotellingsCoeff()))
          << "</b> get the uncertainty of the sub-model the tree picks; beyond it they are <b>outside the domain</b> "
             "and their uncertainty is reported as "
          << num(ContModel::OUTSIDE_UNCERTAINTY, 3) << ".</li>";
    } else if (const auto* m = dynamic_cast<const DTreeModel*>(&model)) {
        s << "<li>Molecules with T\u00b2 below <b>" << num(t2Limit(record, m->getHotellingsCoeff()))
          << "</b> are in the domain. Outside it the category is still given, but the scores are flattened to about "
             "1/"
          << m->getModelCategories().size() << " each, marking the call as unreliable.</li>";
    } else if (method == METHOD_RANDOM_FOREST_CLASSIFICATION) {
        s << "<li>The model stores a training-set summary, but <b>its predictions do not test it</b>: no molecule is "
             "flagged as outside the domain. The scores (fractions of trees voting for each category) show how "
             "sure the forest is.</li>";
    } else if (method == METHOD_GAUSSIAN_PROCESS) {
        s << "<li>The model makes <b>no T\u00b2 test</b>; instead its uncertainty comes from the Gaussian process "
             "itself and grows as a molecule moves away from the training molecules, so a large uncertainty marks "
             "a molecule outside the domain.";
        if (hasRecord) s << " (The training-set summary above is kept for older readers and not used.)";
        s << "</li>";
    } else if (method == METHOD_GAUSSIAN_PROCESS_CAT) {
        s << "<li>The model makes <b>no T\u00b2 test</b>; far from the training molecules its probabilities drift "
             "towards 0.5, so an unsure score marks a molecule outside the domain.</li>";
    } else {
        s << "<li>This kind of model makes <b>no applicability test</b>: every molecule is predicted the same way.</li>";
    }
    s << "</ul>";
    // Shown for continuous models except Gaussian process and decision-tree/PLS ones, whose domain
    // texts do not rest on these stored values.
    if (cont != nullptr && method != METHOD_GAUSSIAN_PROCESS && method != METHOD_DTPLS)
        s << "<p class=\"note\">Stored uncertainties: 95% " << num(cont->getModel95Uncertainty()) << ", 99% "
          << num(cont->getModel99Uncertainty()) << "; F-quantile coefficients: 95% "
          << num(cont->getHotellings95Coeff(), 6) << ", 99% " << num(cont->getHotellings99Coeff(), 6) << ".</p>";
    s << "</section>\n";
}

// A frame tall enough for most descriptions, from a rough height of each block
// element and of the text, within bounds; it scrolls past that.
int descriptionHeight(const std::string& html) {
    // Works on a lower-cased copy so tag counts ignore case.
    std::string lower(html.size(), ' ');
    std::transform(html.begin(), html.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Counts every occurrence of a tag's opening text, searching again one character after each
    // match.
    auto count = [&](const char* tag) {
        std::size_t n = 0;
        for (std::size_t at = lower.find(tag); at != std::string::npos; at = lower.find(tag, at + 1)) ++n;
        return n;
    };
    // <p> and headings carry margins; table rows, list items and breaks are a line.
    // Empty paragraphs, which the library writes as spacers, add little.
    const std::size_t paragraphs = count("<p>") + count("<p ") - count("<p></p>");
    // Example: 3 paragraphs, no other tags and 1300 characters give 40 + 3 × 32 + 21 × 2 = 178,
    // the last term adding a line per 600 characters for wrapped text. The result is kept between
    // 120 and 1400 pixels.
    std::size_t height = 40 + 32 * paragraphs + 30 * count("<h") + 4 * count("<p></p>") +
                         21 * (count("<tr") + count("<li") + count("<br"));
    height += 21 * (html.size() / 600);
    return static_cast<int>(std::min<std::size_t>(1400, std::max<std::size_t>(120, height)));
}

// The model's description in a sandboxed frame. It goes in as the frame's
// document: the attribute escaping is undone by the parser, so the frame shows
// the library's HTML as it is, while the sandbox keeps it from running
// anything, navigating or touching the page around it (the page's policy also
// forbids the frame any load, a refresh included).
std::string descriptionFrame(const std::string& html, const std::string& style) {
    // The whole inner document is escaped once with htmlEscape into srcdoc; an empty sandbox
    // attribute applies every sandbox restriction. style goes in unescaped, so callers pass only
    // rules they build themselves.
    return "<iframe class=\"description\" sandbox=\"\" title=\"Model description\"" +
           (style.empty() ? std::string() : " style=\"" + style + "\"") + " srcdoc=\"" +
           htmlEscape("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>body{font:14px/1.45 "
                      "system-ui,sans-serif;margin:8px 12px;color:#1f2933}table{border-collapse:"
                      "collapse}td,th{padding:1px 6px}</style></head><body>" +
                      html + "</body></html>") +
           "\"></iframe>";
}

void writeDescription(const Model& model, std::ostream& s) {
    const std::string html = model.getDescriptionHTML();
    s << "<section id=\"description\" class=\"long\"><h2>The model's own description</h2>"
         "<p class=\"note\">As the library writes it, unchanged.</p>"
      << descriptionFrame(html, "height:" + std::to_string(descriptionHeight(html)) + "px")
      << "</section>\n";
}

// A verdict outside 0 to 3 gives no badge rather than indexing past the tables.
std::string verdictBadge(DomainVerdict v) {
    const int i = static_cast<int>(v);
    if (i < 0 || i > 3) return "";
    return std::string("<span class=\"verdict\" style=\"background:") + kVerdictColours[i] + "\">" + kVerdictLabels[i] +
           "</span>";
}

void writeRows(const Model& model, const ReportRows& rows, std::ostream& s) {
    const auto* cat = dynamic_cast<const CatModel*>(&model);
    const std::vector<std::string> names = cat ? cat->getModelCategories() : std::vector<std::string>();
    const std::size_t n = rows.size();
    // Counts rows per verdict for the summary line and to decide which verdicts the legend names.
    std::array<std::size_t, 4> verdicts{};
    for (const DomainResult& d : rows.domain) {
        const int v = static_cast<int>(d.verdict);
        if (v >= 0 && v < 4) ++verdicts[v];
    }
    s << "<section id=\"scored\" class=\"long\"><h2>Scored rows</h2><p>" << n << " row" << (n == 1 ? "" : "s")
      << " scored.";
    for (int v = 1; v < 4; ++v)
        if (verdicts[v]) s << " " << verdicts[v] << " " << kVerdictLabels[v] << ".";
    // Said only when there are rows and every one of them is "not tested".
    if (verdicts[0] == n && n > 0) s << " No row was given an applicability verdict.";
    s << "</p>";

    std::vector<std::array<std::size_t, 4>> counts;
    std::vector<std::string> labels;
    // One bin per category, stacked by verdict; a row whose category index is negative or past the
    // names is left out of the chart but stays in the table.
    if (cat) {
        counts.assign(names.size(), {});
        labels = names;
        for (std::size_t r = 0; r < n; ++r) {
            const std::int32_t k = rows.categories[r];
            if (k >= 0 && static_cast<std::size_t>(k) < names.size()) ++counts[k][static_cast<int>(rows.domain[r].verdict) & 3];
        }
    } else {
        double low = INFINITY, high = -INFINITY;
        for (float v : rows.values)
            if (std::isfinite(v)) {
                low = std::min<double>(low, v);
                high = std::max<double>(high, v);
            }
        // low ≤ high only when some value is finite; otherwise no bins are made and the note below
        // replaces the chart.
        if (low <= high) {
            // Between 5 and 20 bins, about one per four rows, or one bin when all values are
            // equal. Example: 40 rows from 0 to 5 give 10 bins of width 0.5, labelled by their
            // lower edges 0, 0.5, … 4.5.
            const std::size_t bins = high > low ? std::min<std::size_t>(20, std::max<std::size_t>(5, n / 4)) : 1;
            const double width = high > low ? (high - low) / bins : 1;
            counts.assign(bins, {});
            for (std::size_t b = 0; b < bins; ++b) labels.push_back(num(low + width * b, 3));
            for (std::size_t r = 0; r < n; ++r) {
                const float v = rows.values[r];
                if (!std::isfinite(v)) continue;
                // The highest value lands at index bins and is folded into the last bin.
                std::size_t b = static_cast<std::size_t>((v - low) / width);
                if (b >= bins) b = bins - 1;
                ++counts[b][static_cast<int>(rows.domain[r].verdict) & 3];
            }
        }
    }
    if (!counts.empty()) {
        s << "<h3>" << (cat ? "Predicted categories" : "Predicted values") << "</h3>"
          << histogram(counts, labels, cat ? "Rows per predicted category" : "Rows per predicted value");
        // The legend names only the verdicts the rows were given, so the page
        // of a model that tests no region names no region.
        s << "<p class=\"legend\">";
        for (int v = 0; v < 4; ++v)
            if (verdicts[v]) s << "<span><i style=\"background:" << kVerdictColours[v] << "\"></i>" << kVerdictLabels[v] << "</span>";
        s << "</p>";
    } else if (n > 0) {
        s << "<p class=\"note\">No row has a finite prediction to chart.</p>";
    }

    // The table lists at most 500 rows; the summary and charts above count them all.
    const std::size_t shown = std::min<std::size_t>(n, 500);
    s << "<h3>Rows</h3>";
    if (shown < n) s << "<p class=\"note\">The first " << shown << " of " << n << " rows.</p>";
    s << "<div class=\"scroll\"><table><tr><th>Row</th>";
    if (cat)
        s << "<th>Category</th><th class=\"n\">Score</th>";
    else
        s << "<th class=\"n\">Prediction</th><th class=\"n\">Uncertainty</th>";
    s << "<th>Domain</th><th class=\"n\">T\u00b2</th></tr>";
    for (std::size_t r = 0; r < shown; ++r) {
        s << "<tr><td class=\"name\">" << htmlEscape(rows.ids[r]) << "</td>";
        if (cat) {
            const std::int32_t k = rows.categories[r];
            s << "<td>" << (k >= 0 && static_cast<std::size_t>(k) < names.size() ? htmlEscape(names[k]) : "")
              << "</td><td class=\"n\">" << num(rows.topScores[r], 3) << "</td>";
        } else {
            const float u = rows.uncertainties[r];
            // An uncertainty equal to the outside sentinel reads "outside", NaN a dash, anything
            // else ± its value.
            s << "<td class=\"n\">" << num(rows.values[r]) << "</td><td class=\"n\">"
              << (isOutsideUncertainty(u) ? "outside" : std::isnan(u) ? num(u) : "\u00b1" + num(u)) << "</td>";
        }
        s << "<td>" << verdictBadge(rows.domain[r].verdict) << "</td><td class=\"n\">"
          << num(rows.domain[r].statistic, 4) << "</td></tr>";
    }
    s << "</table></div></section>\n";
}

// The policy allows only inline styles and data: images, so no script runs and nothing is fetched;
// style is written into the <style> element unescaped, so only fixed texts are passed.
void pageStart(std::ostream& s, const std::string& title, const char* style) {
    s << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         // Nothing runs and nothing is fetched: the page is complete as written.
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "img-src data:\">"
         "<title>"
      << htmlEscape(title) << "</title><style>" << style << "</style></head>\n";
}

}  // namespace

// Wraps the stream as a ByteSource, passes it through decodedInput and scores it with the other
// parameters at their defaults.
ReportRows scoreRowsForReport(const Model& model, std::istream& csv) {
    std::unique_ptr<ByteSource> in = decodedInput(std::unique_ptr<ByteSource>(new IstreamSource(csv)), false);
    return scoreRowsForReport(model, *in);
}

ReportRows scoreRowsForReport(const Model& model, ByteSource& in, const TableOptions& options, bool skipBadRows,
                              std::ostream* notes) {
    const auto* cont = dynamic_cast<const ContModel*>(&model);
    const auto* cat = dynamic_cast<const CatModel*>(&model);
    // Only continuous and categorical models can be scored, since each batch call below belongs to
    // one of the two.
    if (!cont && !cat) throw std::runtime_error("the model is neither continuous nor categorical");
    const std::size_t d = model.getColumnCount();

    CsvReader reader(in);
    std::vector<std::string> inputs;
    for (std::size_t c = 0; c < d; ++c) inputs.push_back(model.getColumnName(c));
    TableReader table(reader, inputs, options);

    // The page holds every row, so the records are gathered first; the first
    // ones tell whether commas are decimal marks, as in `qsm predict`.
    std::vector<std::string> records;
    std::vector<std::size_t> lines;
    // Every record is read before anything is scored, keeping each one's line number for error
    // messages.
    for (std::string record; reader.nextRecord(record);) {
        records.push_back(record);
        lines.push_back(reader.lineNumber());
    }
    std::vector<std::vector<std::string>> unquoted;
    std::vector<std::vector<CellText>> cells;
    try {
        // Up to 100 records are split to guess decimal commas; if any of them fails to split, the
        // sample is dropped and detectDecimalComma sees no cells.
        const std::size_t sample = std::min<std::size_t>(records.size(), 100);
        cells.resize(sample);
        unquoted.resize(sample);
        for (std::size_t r = 0; r < sample; ++r)
            table.split(records[r].data(), records[r].data() + records[r].size(), cells[r], unquoted[r], lines[r]);
    } catch (const std::exception&) {
        cells.clear();
    }
    if (table.detectDecimalComma(cells) && notes)
        *notes << "qsm: reading commas as decimal marks (1,19 is 1.19): every number of the first rows has one; "
                  "--decimal-comma says so and stops this guess"
               << std::endl;

    ReportRows rows;
    std::vector<float> block;
    std::vector<CellText> fields;
    std::vector<std::string> scratch;
    std::vector<float> x(d);
    // Records are split again one at a time, reusing fields and scratch; a RowError from
    // readInputs either stops the whole read or, with skipBadRows, is noted and skips the row,
    // which is then absent from every output vector.
    for (std::size_t r = 0; r < records.size(); ++r) {
        const std::string& record = records[r];
        const std::size_t count = table.split(record.data(), record.data() + record.size(), fields, scratch, lines[r]);
        try {
            table.readInputs(fields, count, lines[r], x.data());
        } catch (const RowError& e) {
            if (!skipBadRows) throw;
            if (notes) *notes << "qsm: skipped " << e.what() << "\n";
            continue;
        }
        block.insert(block.end(), x.begin(), x.end());
        // The fallback row number r + 1 is the record's 1-based position among all records, so a
        // skipped row still uses up its number.
        rows.ids.push_back(table.id(fields, r + 1));
    }

    const std::size_t n = rows.size();
    // The kept rows lie back to back in block, d floats each, so the whole table is scored in one
    // batch call.
    RowBlock rowBlock{block.data(), n, d, d};
    // domain is sized before the empty check so ids and domain always have one entry per kept row,
    // even when there are none.
    rows.domain.resize(n);
    if (n == 0) return rows;
    if (cont) {
        rows.values.resize(n);
        rows.uncertainties.resize(n);
        cont->predictBatch(rowBlock, rows.values.data(), rows.uncertainties.data(), rows.domain.data());
    } else {
        // The batch writes k scores per row; topScores keeps the score of each row's chosen
        // category, NaN where the category index is out of range.
        const std::size_t k = cat->getModelCategories().size();
        std::vector<float> scores(n * k);
        rows.categories.resize(n);
        cat->predictBatch(rowBlock, rows.categories.data(), scores.data(), rows.domain.data());
        rows.topScores.resize(n, std::nanf(""));
        for (std::size_t r = 0; r < n; ++r)
            if (rows.categories[r] >= 0 && static_cast<std::size_t>(rows.categories[r]) < k)
                rows.topScores[r] = scores[r * k + rows.categories[r]];
    }
    return rows;
}

// forestTree is 1-based and 0 means no tree; any other number requires a forest model with at
// least that many trees.
void checkReportOptions(const Model& model, const ReportOptions& options) {
    if (options.forestTree == 0) return;
    std::size_t trees;
    if (const auto* m = dynamic_cast<const RandomForestClassificationModel*>(&model))
        trees = m->getTreeEnsemble().size();
    else if (const auto* m = dynamic_cast<const RandomForestRegressionModel*>(&model))
        trees = m->getTreeEnsemble().size();
    else
        throw std::runtime_error("--forest-tree draws a tree of a forest model; this model is " +
                                 methodName(model));
    if (options.forestTree > trees)
        throw std::runtime_error("--forest-tree " + std::to_string(options.forestTree) + ": the forest has " +
                                 std::to_string(trees) + " tree" + (trees == 1 ? "" : "s"));
}

// The page is built in a string first, so an exception from any section leaves out untouched.
void writeReport(const Model& model, std::ostream& out, const ReportRows* rows, const ReportOptions& options) {
    checkReportOptions(model, options);
    std::ostringstream s;
    pageStart(s, model.getModelName() + " \u2014 model report", kStyle);
    s << "<body><main>\n";
    writeHeader(model, s);
    writeTrees(model, options, s);
    writeInputs(model, s);
    writeQuality(model, s);
    writeDomain(model, s);
    writeDescription(model, s);
    if (rows != nullptr) writeRows(model, *rows, s);
    s << "</main></body></html>\n";
    out << s.str();
}

void writeDescriptionPage(const Model& model, std::ostream& out) {
    std::ostringstream s;
    // The description fills the page, framed as on the model card: a name in it
    // that holds markup (a refresh, a form) cannot act on the page.
    pageStart(s, model.getModelName() + " \u2014 description",
              "html,body{margin:0;height:100%}iframe{display:block;border:0;width:100%;height:100%}");
    s << "<body>\n" << descriptionFrame(model.getDescriptionHTML(), "") << "\n</body></html>\n";
    out << s.str();
}

// Options are checked before the input is opened and scored, so a bad --forest-tree fails before
// any work; writeReport checks them again, which then passes.
void writeReportFile(const Model& model, const std::string& outputPath, const std::string& inputPath,
                     const ReportOptions& options) {
    checkReportOptions(model, options);
    ReportRows rows;
    if (!inputPath.empty()) {
        std::unique_ptr<ByteSource> in = openInput(inputPath);
        try {
            // Errors while reading or scoring the rows are prefixed with the input path.
            rows = scoreRowsForReport(model, *in, options.table, options.skipBadRows, options.notes);
        } catch (const std::exception& e) {
            throw std::runtime_error(inputPath + ": " + e.what());
        }
    }
    // An empty input path means no scored-rows section at all, unlike an input with no rows, which
    // still gets the section.
    const ReportRows* shown = inputPath.empty() ? nullptr : &rows;
    // An empty output path writes to standard output; the stream is checked after the flush so a
    // failed write is reported.
    if (outputPath.empty()) {
        writeReport(model, std::cout, shown, options);
        std::cout.flush();
        if (!std::cout) throw std::runtime_error("cannot write the page");
        return;
    }
    // The page is made whole in memory, then put in place as `predict` and
    // `convert` put their output: links followed, the mode kept, nothing left
    // behind on failure.
    std::ostringstream page;
    writeReport(model, page, shown, options);
    const std::string bytes = page.str();
    OutputFile out(outputPath);
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.file()) != bytes.size())
        throw std::runtime_error("cannot write " + outputPath + ": " + std::strerror(errno));
    out.commit();
}
