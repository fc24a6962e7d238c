/*
 * Copies the host's signals, parameters and pins into one sorted map, each with the reason a
 * client may not write it, then answers lookups from that copy. Lookups never go back to the host,
 * so names or links changed later need a new Points. Writes do go to the host, by the name and
 * source kept in the point.
 */
#include "points.h"

#include <fnmatch.h>

namespace halsim::fieldbus {

Points::Points(halhost::Host &host)
{
    // Signals, then parameters, then pins: a later kind wins a shared name, as get() looks.
    for (auto &s : host.signals())
        points_[s.name] = {s.name, Source::signal, s.type, s.writer.empty() ? "" : "a signal written by " + s.writer};
    for (auto &p : host.params())
        points_[p.name] = {p.name, Source::param, p.type, p.dir == HAL_RW ? "" : "a read-only parameter"};
    for (auto &p : host.pins()) {
        std::string refusal;
        if (p.dir == HAL_OUT)
            refusal = "an output pin";
        else if (!p.signal.empty())
            refusal = "a pin linked to signal " + halhost::quoted(p.signal) + " (map the signal instead)";
        points_[p.name] = {p.name, Source::pin, p.type, refusal};
    }
}

const Point *Points::find(const std::string &name) const
{
    // The pointer leads into the map, so it must not outlive this Points.
    auto it = points_.find(name);
    return it == points_.end() ? nullptr : &it->second;
}

std::vector<Point> Points::select(const std::vector<std::string> &patterns) const
{
    // One flag per map position: patterns "a*" and "*b" both mark "ab", yet it comes out once, in
    // map order.
    std::vector<bool> taken(points_.size());
    for (const auto &pattern : patterns) {
        bool any = false;
        std::size_t i = 0;
        for (const auto &[name, point] : points_) {
            if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
                taken[i] = any = true;
            ++i;
        }
        // Names an earlier pattern already took still count as a match here.
        if (!any)
            throw halhost::Error("no pin, parameter or signal matches " + halhost::quoted(pattern));
    }
    std::vector<Point> out;
    std::size_t i = 0;
    for (const auto &[name, point] : points_)
        if (taken[i++])
            out.push_back(point);
    return out;
}

void write(halhost::Host &host, const Point &point, const halhost::Value &value)
{
    // The refusal is not consulted; the host decides.
    if (point.source == Source::signal)
        host.sets(point.name, value);
    else
        host.setp(point.name, value);
}

void write(halhost::Host &host, std::span<const PointWrite> writes)
{
    std::vector<halhost::Host::Assignment> all;
    all.reserve(writes.size());
    // Each w.point must be non-null.
    for (const auto &w : writes)
        all.push_back({w.point->name, w.value, w.point->source == Source::signal});
    host.set_together(all);
}

} // namespace halsim::fieldbus
