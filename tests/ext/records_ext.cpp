// Record classes of the bridge with faces of their own: the faces that the system's
// record families use (a different reader after an assignment, a dict builder of its
// own, a text of its own, keyword arguments converted their own way, a record whose
// JSON form is not an object).
#include "core/base/record.hpp"
#include "python/bridge/record_class.hpp"
#include "testext.hpp"

#include <fmt/format.h>

namespace orvex::testext {

namespace {

// A record of the kit with every default face.
struct Point {
    std::int64_t x = 0;
    std::optional<std::int64_t> y;
    std::vector<std::string> tags;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Point", field("x", &Point::x).required(), field("y", &Point::y), field("tags", &Point::tags));
    }
};

struct PointPy {
    Point record;
};

const py::Class<PointPy> PointClass = py::record_class<PointPy>("Point");

// The same record under another Python name, with every face replaced.
struct Tracked {
    Point point;
};

struct TrackedPy {
    Tracked record;
};

struct TrackedFaces {
    static record::ReadResult<Tracked> read(const json::Value& v) {
        auto p = record::read<Point>(v);
        if (!p) return std::unexpected(p.error());
        return Tracked{*p};
    }
    // x only grows once the record exists.
    static record::ReadResult<Tracked> read_back(const json::Value& changed, const Tracked& before) {
        auto next = read(changed);
        if (next && next->point.x < before.point.x)
            return std::unexpected(record::ReadError{fmt::format("x may not go back from {}", before.point.x)});
        return next;
    }
    static json::Value to_value(const Tracked& t) { return record::to_value(t.point); }
    static json::Value to_dict(const Tracked& t) {
        json::Value v = record::to_value(t.point);
        v["kind"] = "tracked";
        return v;
    }
    static std::string to_text(const Tracked& t) { return fmt::format("x={}", t.point.x); }
    // A keyword dict without x starts at 100.
    static json::Value kwargs(PyObject* kw) {
        json::Value v = py::kwargs_to_value(kw);
        if (!v.contains("x")) v["x"] = 100;
        return v;
    }
};

const py::Class<TrackedPy> TrackedClass =
    py::record_class<TrackedPy, TrackedFaces>("TrackedPoint")
        .method("norm1", "($self)", [](const TrackedPy& self) {
            return std::abs(self.record.point.x) + std::abs(self.record.point.y.value_or(0));
        });

// A record whose JSON form is a string.
struct Word {
    std::string text;
};

struct WordPy {
    Word record;
};

struct WordFaces {
    static record::ReadResult<Word> read(const json::Value& v) {
        if (!v.is_string()) return std::unexpected(record::type_error(v, "a word"));
        return Word{v.get<std::string>()};
    }
    static json::Value to_value(const Word& w) { return json::Value(w.text); }
    static std::string to_text(const Word& w) { return json::dump(json::Value(w.text)); }
};

const py::Class<WordPy> WordClass = py::record_class<WordPy, WordFaces>("Word");

const py::Function normalize_point{"normalize_point", "(payload)",
    [](PyObject* payload) { return py::normalize_record<Point>(payload); }};

}  // namespace

std::vector<py::Entry> records_entries() { return {PointClass, TrackedClass, WordClass, normalize_point}; }

}  // namespace orvex::testext
