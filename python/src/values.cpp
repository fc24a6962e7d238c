/*
 * Converts between Python objects and HAL values. Going in, the Python type decides first and the
 * wanted type steers only whole numbers, so a bool or float gives a bit or real whatever `type`
 * asks.
 */
#include "values.h"

#include <climits>

#include "error.h"

namespace halsim_py {

using halhost::Type;
using halhost::Value;

Value to_value(Type type, const py::handle &v, const std::string &what)
{
    // Must come before the whole-number test: Python's bool is a subclass of int, so True wanted
    // as S32 would otherwise become s32 1.
    if (py::isinstance<py::bool_>(v))
        return Value::bit(v.cast<bool>());
    // Whole numbers: int and what stands for one (a numpy integer, say).
    if (!PyFloat_Check(v.ptr()) && PyIndex_Check(v.ptr())) {
        auto i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
        if (!i)
            throw py::error_already_set();
        // Beyond long long is beyond every HAL type too.
        int overflow = 0;
        // On overflow this returns -1 and raises nothing, so n counts only while overflow is 0.
        long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (type == Type::Float) {
            // 2**70 still converts here, rounded if need be; 10**400 exceeds a double and raises
            // OverflowError.
            double d = overflow ? PyLong_AsDouble(i.ptr()) : static_cast<double>(n);
            if (PyErr_Occurred())
                throw py::error_already_set();
            return Value::real(d);
        }
        const std::string text = py::str(i).cast<std::string>();
        if (type == Type::Bit && !overflow && (n == 0 || n == 1))
            return Value::bit(n == 1);
        if (type == Type::Bit)
            throw Error(what + ": " + text + " is not a bit value (True, False, 1 or 0)");
        if (overflow || n < INT32_MIN || n > INT32_MAX)
            throw Error(what + ": " + text + " is outside s32 (-2147483648 to 2147483647)");
        return Value::s32(static_cast<std::int32_t>(n));
    }
    if (py::isinstance<py::float_>(v))
        return Value::real(v.cast<double>());
    throw py::type_error(what + ": a HAL value is a bool, int or float, not " +
                         py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>());
}

py::object from_value(const Value &v)
{
    switch (v.type) {
    case Type::Bit: return py::bool_(v.b);
    case Type::S32: return py::int_(v.s);
    case Type::Float: return py::float_(v.f);
    }
    return py::none();
}

} // namespace halsim_py
