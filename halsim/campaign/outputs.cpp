/*
 * Turns a campaign and its cell results into four texts: a CSV matrix, an SVG grid, a JUnit report
 * and a table of step coverage. Each function builds its text in memory and returns it, so writing
 * it to disk is left to the caller. Cells are numbered fault by fault, with all points of the
 * first fault coming first. The grid divides a result's cell number to find its place, while the
 * coverage table indexes the vector by that numbering and so needs one result for every cell, in
 * cell order.
 */
#include "campaign/outputs.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "recording/csv_encoder.h"
#include "recording/svg_encoder.h"

namespace halsim {

// The path is relative and the number unpadded, and the extension must bring its own dot: cell 7
// with ".vcd" gives "cells/cell-7.vcd".
std::string cell_file(std::size_t cell, const char *extension)
{
    return "cells/cell-" + std::to_string(cell) + extension;
}

std::string matrix_csv(const Campaign &c, const std::vector<CellResult> &cells)
{
    // The column names must stay in step with the order of the fields joined below.
    std::string s = "cell,fault,point,outcome,periods,step,injected_at,detail\n";
    // Rows follow the order of the vector, and labels, step and detail go through csv_field
    // because they are free text. A negative injected_at, for a point that never came, becomes an
    // empty field rather than -1.
    for (auto &r : cells)
        s += std::to_string(r.cell) + "," + csv_field(c.fault_of(r.cell).label()) + "," +
             csv_field(c.point_of(r.cell).label) + "," + r.outcome + "," + std::to_string(r.periods) + "," +
             csv_field(r.step) + "," + (r.injected_at < 0 ? "" : std::to_string(r.injected_at)) + "," +
             csv_field(r.detail) + "\n";
    return s;
}

namespace {

// How one outcome is drawn: the fill of its square, the colour of the text on it and the letter
// shown there. An empty mark leaves the square bare.
struct Style {
    const char *fill, *text, *mark;
};
// Colours a reader tells apart at once, also without red and green.
Style style(const std::string &outcome)
{
    if (outcome == "completed")
        return {"#4caf50", "white", ""};
    if (outcome == "waited")
        return {"#fbc02d", "black", "W"};
    if (outcome == "latched")
        return {"#1e88e5", "white", "L"};
    if (outcome == "violated")
        return {"#d81b60", "white", "V"};
    // Reached by "error" and equally by an outcome that none of the tests above names.
    return {"#424242", "white", "E"};
}

// Formats a coordinate with one decimal and drops a zero one, so 22.0 gives "22" and 6.6 stays
// "6.6".
std::string num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s = buf;
    if (s.ends_with(".0"))
        s.resize(s.size() - 2);
    return s;
}

// The string s is escaped here, but extra goes into the tag as it stands: it must be finished
// attributes and begin with a space.
std::string text(double x, double y, const std::string &s, const char *extra = "")
{
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + extra + ">" + xml_text(s) + "</text>\n";
}

} // namespace

std::string matrix_svg(const Campaign &c, const std::vector<CellResult> &cells)
{
    // Nothing here can measure text, so room for labels is estimated at 6.6 units a character, for
    // the monospace font of size 11 set on the root element.
    const double cell = 22, char_w = 6.6;
    std::size_t longest_fault = 0, longest_point = 0;
    for (auto &f : c.faults)
        longest_fault = std::max(longest_fault, f.label().size());
    for (auto &p : c.points)
        longest_point = std::max(longest_point, p.short_label.size());
    // The margins grow with the longest labels: 10 characters in a fault label give left = 16 + 66
    // = 82, and 5 in a short point label give top = 70 + 33 = 103.
    const double left = 16 + char_w * static_cast<double>(longest_fault), top = 70 + char_w * static_cast<double>(longest_point);
    // The title and legend don't shrink with the grid, hence the minimum. With left = 82 and 10
    // points the grid needs only 322, so the width is 620.
    const double width = std::max(left + cell * static_cast<double>(c.points.size()) + 20, 620.0);
    const double legend_y = top + cell * static_cast<double>(c.faults.size()) + 30;
    const double height = legend_y + 70;
    std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
                    "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
                    "\" font-family=\"monospace\" font-size=\"11\">\n";
    std::map<std::string, std::size_t> counts;
    for (auto &r : cells)
        ++counts[r.outcome];
    const std::string title = "campaign " + c.name + ": " + std::to_string(cells.size()) + " runs, fault (row) x injection point (column)";
    s += "<title>" + xml_text(title) + "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += text(8, 20, title, " font-size=\"14\" font-weight=\"bold\"");
    for (std::size_t p = 0; p < c.points.size(); ++p) {
        // The label is turned about its own starting point, so it runs upwards from just above its
        // column. The extra 4 moves the baseline so that the letters sit near the column's middle.
        const double x = left + cell * static_cast<double>(p) + cell / 2 + 4, y = top - 6;
        s += text(x, y, c.points[p].short_label,
                  (" transform=\"rotate(-90 " + num(x) + " " + num(y) + ")\"").c_str());
    }
    for (std::size_t f = 0; f < c.faults.size(); ++f)
        s += text(8, top + cell * static_cast<double>(f) + cell / 2 + 4, c.faults[f].label());
    for (auto &r : cells) {
        // Undoes the cell numbering: with 5 points, cell 13 is fault 2, point 3, both counted from
        // 0.
        const std::size_t f = r.cell / c.points.size(), p = r.cell % c.points.size();
        const double x = left + cell * static_cast<double>(p), y = top + cell * static_cast<double>(f);
        const Style st = style(r.outcome);
        // Squares are 2 units smaller than their spacing, which leaves a white gap between
        // neighbours. The nested title is what a browser shows as a tooltip.
        s += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(cell - 2) + "\" height=\"" +
             num(cell - 2) + "\" fill=\"" + st.fill + "\"><title>" +
             xml_text(c.faults[f].label() + " at " + c.points[p].label + ": " + r.outcome +
                      (r.step.empty() ? "" : " at step " + r.step) + " after " + std::to_string(r.periods) +
                      " periods") +
             "</title></rect>\n";
        // A waited cell says where it waits.
        const std::string mark = r.outcome == "waited" && !r.step.empty() ? r.step : st.mark;
        if (!mark.empty())
            s += text(x + (cell - 2) / 2, y + cell / 2 + 2, mark,
                      (std::string(" text-anchor=\"middle\" font-size=\"10\" fill=\"") + st.text + "\"").c_str());
    }
    double x = 8;
    // Goes through the fixed list of outcomes, so one that no cell had still appears, with the 0
    // that the map supplies.
    for (const char *o : outcomes) {
        const Style st = style(o);
        s += "<rect x=\"" + num(x) + "\" y=\"" + num(legend_y) + "\" width=\"16\" height=\"16\" fill=\"" + st.fill + "\"/>\n";
        const std::string label = std::string(o) + " " + std::to_string(counts[o]);
        s += text(x + 22, legend_y + 12, label);
        // Moves past the square, the estimated label width and a gap: "completed 3" has 11
        // characters, so x goes from 8 to 8 + 22 + 72.6 + 18 = 120.6.
        x += 22 + char_w * static_cast<double>(label.size()) + 18;
    }
    s += text(8, legend_y + 40,
              "waited cells show the step they wait at; W: waited at no step, L: latched, V: violated, E: error");
    s += "</svg>\n";
    return s;
}

std::string junit_xml(const Campaign &c, const std::vector<CellResult> &cells)
{
    std::size_t failures = 0, errors = 0;
    for (auto &r : cells) {
        // The comparison adds 1 or 0. Only violated and error count against the suite; waited and
        // latched cells pass.
        failures += r.outcome == "violated";
        errors += r.outcome == "error";
    }
    auto attr = [](const std::string &v) {
        std::string s = xml_text(v);
        return s;
    };
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite name=\"" + attr(c.name) +
                    "\" tests=\"" + std::to_string(cells.size()) + "\" failures=\"" + std::to_string(failures) +
                    "\" errors=\"" + std::to_string(errors) + "\">\n";
    for (auto &r : cells) {
        char t[32];
        std::snprintf(t, sizeof t, "%.6f", r.seconds);
        s += "<testcase classname=\"" + attr(c.name + "." + c.fault_of(r.cell).label()) + "\" name=\"" +
             attr(c.point_of(r.cell).label) + "\" time=\"" + t + "\">\n";
        const std::string actual = r.outcome + (r.step.empty() ? "" : " at step " + r.step) + " after " +
                                   std::to_string(r.periods) + " periods: " + r.detail;
        if (r.outcome == "violated")
            s += "<failure type=\"violated\" message=\"" +
                 attr("expected: completed, waited or latched; actual: " + actual) + "\"/>\n";
        else if (r.outcome == "error")
            s += "<error type=\"error\" message=\"" + attr("expected: a run to its end; actual: " + actual) + "\"/>\n";
        // Written for every case, so a passing cell keeps its outcome and detail in the report
        // too.
        s += "<system-out>" + xml_text(actual) + "</system-out>\n</testcase>\n";
    }
    s += "</testsuite>\n</testsuites>\n";
    return s;
}

std::string coverage_csv(const Campaign &c, const std::vector<CellResult> &cells)
{
    // Transitions in the order of their steps, as any cell made them.
    std::map<std::string, std::size_t> order;
    // Maps a label to its position in the campaign, so that steps can be counted and sorted by
    // position instead of by text.
    for (std::size_t k = 0; k < c.steps.size(); ++k)
        order[c.steps[k].label] = k;
    // A set of index pairs gives each transition one column, sorted by step position: a step
    // labelled "10" comes after "2" if the campaign lists it later. It is gathered from all cells
    // first, since every row needs the same columns.
    std::set<std::pair<std::size_t, std::size_t>> all;
    for (auto &r : cells)
        for (auto &[a, b] : r.transitions)
            all.insert({order[a], order[b]});
    std::string s = "fault,runs";
    for (auto &st : c.steps)
        s += "," + csv_field("step " + st.label);
    for (auto &[a, b] : all)
        s += "," + csv_field(c.steps[a].label + ">" + c.steps[b].label);
    s += "\n";
    const std::size_t per_fault = c.points.size();
    // Adds one line for the cells from "from" up to but not including "to". The numbers count runs
    // that list a step or transition, not the periods spent there.
    auto row = [&](const std::string &label, std::size_t from, std::size_t to) {
        std::vector<std::size_t> steps(c.steps.size(), 0);
        std::map<std::pair<std::size_t, std::size_t>, std::size_t> made;
        for (std::size_t i = from; i < to; ++i) {
            for (auto &l : cells[i].reached)
                ++steps[order[l]];
            for (auto &[a, b] : cells[i].transitions)
                ++made[{order[a], order[b]}];
        }
        s += csv_field(label) + "," + std::to_string(to - from);
        for (std::size_t n : steps)
            s += "," + std::to_string(n);
        // Goes through the shared columns, so a transition that no cell in this range made is
        // written as 0 and the row keeps its length.
        for (auto &t : all)
            s += "," + std::to_string(made[t]);
        s += "\n";
    };
    // A fault's cells lie side by side: with 3 points, fault 1 covers cells 3 to 5.
    for (std::size_t f = 0; f < c.faults.size(); ++f)
        row(c.faults[f].label(), f * per_fault, (f + 1) * per_fault);
    row("all", 0, cells.size());
    return s;
}

} // namespace halsim
