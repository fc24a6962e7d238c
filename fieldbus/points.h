// The HAL names a field bus offers, and whether its clients may write them.
// Every bus maps names through here, never into components: a client's
// write is the shell's setp or sets, with the same rules and messages.
#ifndef HALSIM_FIELDBUS_POINTS_H
#define HALSIM_FIELDBUS_POINTS_H

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halhost/host.h"

namespace halsim::fieldbus {

enum class Source { pin, param, signal };

struct Point {
    std::string name;
    Source source;
    halhost::Type type;
    // Why a client may not write it ("an output pin"); empty when it may.
    std::string refusal;
    bool writable() const { return refusal.empty(); }
};

// The pins, parameters and signals as they are now, found by name as
// Host::get finds them (pins first, then parameters, then signals).
class Points {
public:
    explicit Points(halhost::Host &host);
    const Point *find(const std::string &name) const;
    // Every name matching one of the globs, sorted, each once. Throws
    // halhost::Error naming the first pattern that matches nothing.
    std::vector<Point> select(const std::vector<std::string> &patterns) const;

private:
    std::map<std::string, Point> points_;
};

// A client's write: setp for a pin or parameter, sets for a signal. At once
// while stepped; through the mailbox of the owner's thread, between two of
// its periods, while threads run. Throws halhost::Error with the host's reason.
void write(halhost::Host &host, const Point &point, const halhost::Value &value);
// A client's writes of one request: all or none, and each thread applies its
// share between the same two of its periods. Throws halhost::WriteRefused
// naming the first refused.
struct PointWrite {
    const Point *point;
    halhost::Value value;
};
void write(halhost::Host &host, std::span<const PointWrite> writes);

} // namespace halsim::fieldbus

#endif
