// The CPython extension module `quorvane`: binds and converts the arguments of `layout`, calls
// the layout library with the interpreter lock held, and turns its result or failure into Python
// objects. Written against the plain C API; every owned reference lives in a `Ref`. Built with
// Py_LIMITED_API set, it keeps to the stable ABI of CPython 3.11 and later, whose functions stand
// in for the macros and structure fields that API hides.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "graph/graph.hpp"
#include "lib.hpp"
#include "support/interrupt.hpp"
#include "vec2.hpp"

namespace {

// The size and items of an exact tuple or list: read from the object, or through the checked
// functions that the limited API keeps in place of the macros.
#ifdef Py_LIMITED_API
Py_ssize_t tuple_size(PyObject* tuple) {
  return PyTuple_Size(tuple);
}
PyObject* tuple_item(PyObject* tuple, Py_ssize_t i) {
  return PyTuple_GetItem(tuple, i);
}
Py_ssize_t list_size(PyObject* list) {
  return PyList_Size(list);
}
PyObject* list_item(PyObject* list, Py_ssize_t i) {
  return PyList_GetItem(list, i);
}
#else
Py_ssize_t tuple_size(PyObject* tuple) {
  return PyTuple_GET_SIZE(tuple);
}
PyObject* tuple_item(PyObject* tuple, Py_ssize_t i) {
  return PyTuple_GET_ITEM(tuple, i);
}
Py_ssize_t list_size(PyObject* list) {
  return PyList_GET_SIZE(list);
}
PyObject* list_item(PyObject* list, Py_ssize_t i) {
  return PyList_GET_ITEM(list, i);
}
#endif

// Owns one strong reference (or none) and drops it on every path out of a scope.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; null (a failed C-API call) gives an empty Ref.
  static Ref steal(PyObject* object) { return Ref(object); }
  // Takes a new reference to an object that the caller only borrows.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller, e.g. as a return value or to a stealing C-API call.
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Thrown through the library when a Python error is already set and the call must end.
struct PythonErrorSet {};

// Runs the handlers of pending signals (Ctrl-C's among them) on every
// k_items_between_checks-th item of a pass over many: when one raises, the call ends with its
// exception. Python code runs only here, never in the middle of an item.
void check_signals(std::size_t item) {
  if (item % quorvane::support::k_items_between_checks == 0 && PyErr_CheckSignals() != 0) {
    throw PythonErrorSet{};
  }
}

// Every conversion below returns nullopt exactly when it has set a Python exception, except
// that an exception from a signal handler ends the call at once (see `check_signals`).

constexpr std::array<const char*, 4> k_parameters = {"n_nodes", "edges", "lengths", "random_seed"};
constexpr Py_ssize_t k_required = 2;
constexpr std::uint64_t k_max_node_id = std::numeric_limits<std::uint32_t>::max();
// A sequence's own length only sizes the result in advance; a huge claimed length must not
// turn into a huge allocation before a single item has been read.
constexpr Py_ssize_t k_max_reserve = Py_ssize_t{1} << 20;

// Binds positional arguments, then keywords in call order. Unbound parameters stay null.
bool bind_arguments(PyObject* const* args, Py_ssize_t n_positional, PyObject* kwnames,
                    std::array<PyObject*, k_parameters.size()>& bound) {
  const auto n_parameters = static_cast<Py_ssize_t>(k_parameters.size());
  if (n_positional > n_parameters) {
    PyErr_Format(PyExc_TypeError,
                 "layout() takes from %zd to %zd positional arguments but %zd were given",
                 k_required, n_parameters, n_positional);
    return false;
  }
  std::copy_n(args, n_positional, bound.begin());

  const Py_ssize_t n_keywords = kwnames == nullptr ? 0 : tuple_size(kwnames);
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    PyObject* name = tuple_item(kwnames, k);
    const auto parameter =
        std::find_if(k_parameters.begin(), k_parameters.end(), [name](const char* candidate) {
          return PyUnicode_CompareWithASCIIString(name, candidate) == 0;
        });
    if (parameter == k_parameters.end()) {
      PyErr_Format(PyExc_TypeError, "layout() got an unexpected keyword argument '%U'", name);
      return false;
    }
    PyObject*& slot = bound[parameter - k_parameters.begin()];
    if (slot != nullptr) {
      PyErr_Format(PyExc_TypeError, "layout() got multiple values for argument '%U'", name);
      return false;
    }
    slot = args[n_positional + k];
  }

  if (bound[0] == nullptr && bound[1] == nullptr) {
    PyErr_SetString(PyExc_TypeError,
                    "layout() missing 2 required positional arguments: 'n_nodes' and 'edges'");
    return false;
  }
  for (Py_ssize_t i = 0; i < k_required; ++i) {
    if (bound[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "layout() missing 1 required positional argument: '%s'",
                   k_parameters[i]);
      return false;
    }
  }
  return true;
}

// Takes the pending exception as a normalised instance.
Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000 && (!defined(Py_LIMITED_API) || Py_LIMITED_API >= 0x030C0000)
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
#endif
}

// Replaces a pending exception of exactly TypeError with one whose text names the argument, so
// the caller sees which argument was wrong; its cause is carried over. Anything else (subclasses
// of TypeError included) stays as it is.
void name_argument_in_type_error(const char* parameter) {
  if (PyErr_Occurred() != PyExc_TypeError) return;
  const Ref original = fetch_exception();
  if (!original) return;
  const Ref text = Ref::steal(PyObject_Str(original.get()));
  if (!text) return;
  const Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return;
  const Ref renamed =
      Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!renamed) return;
  if (Ref cause = Ref::steal(PyException_GetCause(original.get()))) {
    PyException_SetCause(renamed.get(), cause.release());
  }
  PyErr_SetObject(PyExc_TypeError, renamed.get());
}

void raise_not_a_sequence(PyObject* object) {
  const Ref name = Ref::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'Sequence'", name.get());
  } else {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError,
                    "'<failed to extract type name>' object cannot be converted to 'Sequence'");
  }
}

// A node count or index, 0 to 2^32 - 1, through `__index__` and a C long.
std::optional<std::uint32_t> to_node_id(PyObject* object) {
  // `__index__` of an exact int returns the int itself, so the call can be skipped.
  Ref index;
  if (!PyLong_CheckExact(object)) {
    index = Ref::steal(PyNumber_Index(object));
    if (!index) return std::nullopt;
  }
  const long value = PyLong_AsLong(index ? index.get() : object);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  if (value < 0 || static_cast<unsigned long>(value) > k_max_node_id) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint64_t> to_seed(PyObject* object) {
  const Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return value;
}

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

// Rounds to the nearest f32; IEEE conversion turns doubles beyond the f32 range into infinities.
std::optional<float> to_length(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return static_cast<float>(value);
}

// Exact tuples and lists cannot override their length or item access, so for them the sizes and
// items are read directly; the results are those of the sequence protocol.
Py_ssize_t sequence_size(PyObject* sequence) {
  if (PyTuple_CheckExact(sequence)) return tuple_size(sequence);
  if (PyList_CheckExact(sequence)) return list_size(sequence);
  return PySequence_Size(sequence);
}

// Item i (i >= 0) as `PySequence_GetItem` gives it. A list is read against its current length,
// since converting an earlier item may have run code that changed it.
Ref item_at(PyObject* sequence, Py_ssize_t i) {
  if (PyTuple_CheckExact(sequence) && i < tuple_size(sequence)) {
    return Ref::borrow(tuple_item(sequence, i));
  }
  if (PyList_CheckExact(sequence) && i < list_size(sequence)) {
    return Ref::borrow(list_item(sequence, i));
  }
  return Ref::steal(PySequence_GetItem(sequence, i));
}

std::optional<quorvane::graph::Edge> to_edge(PyObject* object) {
  if (!PySequence_Check(object)) {
    raise_not_a_sequence(object);
    return std::nullopt;
  }
  const Py_ssize_t size = sequence_size(object);
  if (size < 0) return std::nullopt;
  if (size != 2) {
    PyErr_Format(PyExc_ValueError, "expected a sequence of length 2 (got %zd)", size);
    return std::nullopt;
  }
  std::array<quorvane::graph::NodeId, 2> ends{};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    const Ref item = item_at(object, i);
    if (!item) return std::nullopt;
    const std::optional<std::uint32_t> end = to_node_id(item.get());
    if (!end) return std::nullopt;
    ends[i] = *end;
  }
  return quorvane::graph::Edge{ends[0], ends[1]};
}

// Numpy arrays are read through the buffer protocol when that gives exactly what the sequence
// protocol would. Only an exact numpy.ndarray qualifies: iterating it yields the values its buffer
// holds (rows of a 2-D array, scalars of a 1-D one). Other exporters differ - a 2-D memoryview
// cannot be iterated, a subclass may override item access - and take the sequence protocol.
bool is_exact_ndarray(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  // Classes made in Python are heap types and may carry any name; numpy's array type is static.
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
#ifdef Py_LIMITED_API
  // A static type's module and name are the two halves of its dotted C name.
  const Ref name = Ref::steal(PyType_GetName(type));
  const Ref module =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!name || !module) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(name.get()) && PyUnicode_Check(module.get()) &&
         PyUnicode_CompareWithASCIIString(name.get(), "ndarray") == 0 &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
#else
  return std::strcmp(type->tp_name, "numpy.ndarray") == 0;
#endif
}

// An exported buffer with shape, strides and format, released on every path out of a scope.
class BufferView {
 public:
  // A refused export leaves no error set: the sequence protocol then raises its own, if any.
  explicit BufferView(PyObject* object) {
    acquired_ = PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) == 0;
    if (!acquired_) PyErr_Clear();
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (acquired_) PyBuffer_Release(&view_);
  }

  // Null when the export was refused.
  const Py_buffer* get() const { return acquired_ ? &view_ : nullptr; }

 private:
  Py_buffer view_{};
  bool acquired_ = false;
};

// The `struct` character of a single element in native byte order and size, or 0 for anything
// else (another byte order, standard sizes, several fields).
char native_format(const Py_buffer& view) {
  const char* format = view.format;
  if (format == nullptr) return 'B';
  if (*format == '@') ++format;
  if (format[0] == '\0' || format[1] != '\0') return 0;
  return format[0];
}

// Returns `read.template operator()<T>()` for the C type T of a native integer format (or, with
// `with_floats`, a native float format), and an empty Result for any other format.
template <class Result, bool with_floats, class Read>
Result read_as_native(char format, Read read) {
  switch (format) {
    case 'b':
      return read.template operator()<signed char>();
    case 'B':
      return read.template operator()<unsigned char>();
    case 'h':
      return read.template operator()<short>();
    case 'H':
      return read.template operator()<unsigned short>();
    case 'i':
      return read.template operator()<int>();
    case 'I':
      return read.template operator()<unsigned int>();
    case 'l':
      return read.template operator()<long>();
    case 'L':
      return read.template operator()<unsigned long>();
    case 'q':
      return read.template operator()<long long>();
    case 'Q':
      return read.template operator()<unsigned long long>();
    case 'n':
      return read.template operator()<Py_ssize_t>();
    case 'N':
      return read.template operator()<std::size_t>();
    default:
      break;
  }
  if constexpr (with_floats) {
    if (format == 'f') return read.template operator()<float>();
    if (format == 'd') return read.template operator()<double>();
  }
  return Result{};
}

template <class T>
T element_at(const Py_buffer& view, Py_ssize_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(view.buf) + offset, sizeof value);
  return value;
}

// Rows of an (m, 2) integer array as edges; nothing when an endpoint is outside 0 .. 2^32 - 1, so
// that the sequence protocol raises the error for it.
std::optional<std::vector<quorvane::graph::Edge>> edges_from_array(PyObject* object) {
  using Edges = std::vector<quorvane::graph::Edge>;
  if (!is_exact_ndarray(object)) return std::nullopt;
  const BufferView buffer(object);
  const Py_buffer* view = buffer.get();
  if (view == nullptr || view->ndim != 2 || view->shape[1] != 2) return std::nullopt;
  return read_as_native<std::optional<Edges>, false>(
      native_format(*view), [view]<class T>() -> std::optional<Edges> {
        if (view->itemsize != static_cast<Py_ssize_t>(sizeof(T))) return std::nullopt;
        const auto node_id = [](T value) -> std::optional<quorvane::graph::NodeId> {
          if constexpr (std::is_signed_v<T>) {
            if (value < 0) return std::nullopt;
          }
          if (static_cast<std::uint64_t>(value) > k_max_node_id) return std::nullopt;
          return static_cast<quorvane::graph::NodeId>(value);
        };
        const Py_ssize_t rows = view->shape[0];
        Edges edges;
        // A broadcast array may claim more rows than memory could hold converted.
        if (static_cast<std::size_t>(rows) > edges.max_size()) throw std::bad_alloc();
        edges.resize(static_cast<std::size_t>(rows));
        for (Py_ssize_t r = 0; r < rows; ++r) {
          check_signals(static_cast<std::size_t>(r));
          const Py_ssize_t row = r * view->strides[0];
          const std::optional<quorvane::graph::NodeId> a = node_id(element_at<T>(*view, row));
          const std::optional<quorvane::graph::NodeId> b =
              node_id(element_at<T>(*view, row + view->strides[1]));
          if (!a || !b) return std::nullopt;
          edges[static_cast<std::size_t>(r)] = {*a, *b};
        }
        return edges;
      });
}

// A 1-D integer or float array as lengths, each value widened to a double and rounded to f32
// exactly as the scalar's float conversion would.
std::optional<std::vector<float>> lengths_from_array(PyObject* object) {
  using Lengths = std::vector<float>;
  if (!is_exact_ndarray(object)) return std::nullopt;
  const BufferView buffer(object);
  const Py_buffer* view = buffer.get();
  if (view == nullptr || view->ndim != 1) return std::nullopt;
  return read_as_native<std::optional<Lengths>, true>(
      native_format(*view), [view]<class T>() -> std::optional<Lengths> {
        if (view->itemsize != static_cast<Py_ssize_t>(sizeof(T))) return std::nullopt;
        const Py_ssize_t count = view->shape[0];
        Lengths lengths;
        if (static_cast<std::size_t>(count) > lengths.max_size()) throw std::bad_alloc();
        lengths.resize(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
          check_signals(static_cast<std::size_t>(i));
          const T value = element_at<T>(*view, i * view->strides[0]);
          if constexpr (std::is_same_v<T, float>) {
            // The scalar's float conversion widens to double, which quiets a signalling NaN.
            // Written out: the compiler may fold a float-double-float round trip away.
            lengths[static_cast<std::size_t>(i)] =
                std::isnan(value)
                    ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(value) | 0x00400000u)
                    : value;
          } else {
            lengths[static_cast<std::size_t>(i)] = static_cast<float>(static_cast<double>(value));
          }
        }
        return lengths;
      });
}

// Items of any sequence except a str, read with the iterator protocol in iteration order, or
// taken from an array by `from_array` when it gives the same items.
template <class Convert, class FromArray>
auto to_vector(PyObject* object, Convert convert, FromArray from_array)
    -> std::optional<std::vector<typename std::invoke_result_t<Convert, PyObject*>::value_type>> {
  using Item = typename std::invoke_result_t<Convert, PyObject*>::value_type;
  // A str is a sequence of one-character strs: accepting it would only defer a confusing error.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_ValueError, "cannot extract a 'str' into a list");
    return std::nullopt;
  }
  if (!PySequence_Check(object)) {
    raise_not_a_sequence(object);
    return std::nullopt;
  }
  if (std::optional<std::vector<Item>> items = from_array(object)) return items;

  std::vector<Item> items;
  const Py_ssize_t size = sequence_size(object);
  if (size < 0) {
    PyErr_Clear();
  } else {
    items.reserve(static_cast<std::size_t>(std::min(size, k_max_reserve)));
  }
  const auto append = [&](PyObject* item) {
    check_signals(items.size());
    std::optional<Item> value = convert(item);
    if (value) items.push_back(*value);
    return value.has_value();
  };
  // The iterators of exact tuples and lists read by index against the current length; doing the
  // same here saves the iterator without changing what is read.
  if (PyTuple_CheckExact(object) || PyList_CheckExact(object)) {
    for (Py_ssize_t i = 0; i < sequence_size(object); ++i) {
      if (!append(item_at(object, i).get())) return std::nullopt;
    }
    return items;
  }
  const Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  while (const Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!append(item.get())) return std::nullopt;
  }
  if (PyErr_Occurred()) return std::nullopt;
  return items;
}

// Converts one argument; an exact TypeError from it is renamed after the parameter.
template <class Convert>
auto convert_argument(std::size_t parameter, PyObject* object, Convert convert) {
  auto value = convert(object);
  if (!value) name_argument_in_type_error(k_parameters[parameter]);
  return value;
}

PyObject* to_float_list(const std::vector<quorvane::Vec2>& positions, float quorvane::Vec2::*axis) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(positions.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    check_signals(i);
    PyObject* value = PyFloat_FromDouble(static_cast<double>(positions[i].*axis));
    if (value == nullptr) return nullptr;
#ifdef Py_LIMITED_API
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value);
#else
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
#endif
  }
  return list.release();
}

// The body of `layout`; it may throw, and `layout_entry` maps what it throws.
PyObject* call_layout(PyObject* const* args, Py_ssize_t n_positional, PyObject* kwnames) {
  std::array<PyObject*, k_parameters.size()> bound{};
  if (!bind_arguments(args, n_positional, kwnames, bound)) return nullptr;
  const auto present = [&bound](std::size_t i) {
    return bound[i] != nullptr && bound[i] != Py_None;
  };

  const std::optional<std::uint32_t> n_nodes = convert_argument(0, bound[0], to_node_id);
  if (!n_nodes) return nullptr;
  std::optional<std::vector<quorvane::graph::Edge>> edges = convert_argument(
      1, bound[1], [](PyObject* object) { return to_vector(object, to_edge, edges_from_array); });
  if (!edges) return nullptr;
  quorvane::LayoutProps props;
  if (present(2)) {
    props.lengths = convert_argument(2, bound[2], [](PyObject* object) {
      return to_vector(object, to_length, lengths_from_array);
    });
    if (!props.lengths) return nullptr;
  }
  if (present(3)) {
    props.random_seed = convert_argument(3, bound[3], to_seed);
    if (!props.random_seed) return nullptr;
  }

  // Ctrl-C during a long call: the pending signal's handler runs here and, when it raises, the
  // library unwinds through its RAII owners and the Python error stays set.
  props.check_interrupt = [] {
    if (PyErr_CheckSignals() != 0) throw PythonErrorSet{};
  };

  // The interpreter lock stays held: the library touches no Python object, but callers may rely
  // on a call running as one step with respect to other Python threads.
  std::variant<std::vector<quorvane::Vec2>, std::string> result =
      quorvane::layout(*n_nodes, std::move(*edges), std::move(props));

  if (const auto* error = std::get_if<std::string>(&result)) {
    const Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(error->data(), static_cast<Py_ssize_t>(error->size()), "replace"));
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
    return nullptr;
  }
  const auto& positions = std::get<std::vector<quorvane::Vec2>>(result);
  quorvane::check(positions.size() == *n_nodes, "assertion failed: positions.size() == n_nodes");
  const Ref xs = Ref::steal(to_float_list(positions, &quorvane::Vec2::x));
  if (!xs) return nullptr;
  const Ref ys = Ref::steal(to_float_list(positions, &quorvane::Vec2::y));
  if (!ys) return nullptr;
  return PyTuple_Pack(2, xs.get(), ys.get());
}

// The internal-failure exception class, created on first use and kept for the process: derived
// from BaseException so that `except Exception` does not swallow a broken invariant.
PyObject* internal_error_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "quorvane.InternalError",
        "An invariant inside the layout library was violated. This is a bug in quorvane, not an "
        "error in the arguments; the message describes the failure.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_error(const char* description) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return;
  const Ref message = Ref::steal(PyUnicode_DecodeUTF8(
      description, static_cast<Py_ssize_t>(std::char_traits<char>::length(description)),
      "replace"));
  if (message) PyErr_SetObject(type, message.get());
}

constexpr const char* k_generic_failure = "unknown internal failure";

// Maps the exception in flight to a Python exception. Uses nothing that can throw.
void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonErrorSet&) {
    // The Python error is already set.
  } catch (const quorvane::InternalError& error) {
    const quorvane::SourceLocation& where = error.where();
    const char* description =
        error.description().empty() ? k_generic_failure : error.description().c_str();
    std::fprintf(stderr, "quorvane: internal failure: %s\n  at %s:%u:%u\n", description,
                 where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<unsigned>(where.column()));
    std::fflush(stderr);
    raise_internal_error(description);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    const char* description = *error.what() == '\0' ? k_generic_failure : error.what();
    std::fprintf(stderr, "quorvane: internal failure: %s\n  at an unknown location\n", description);
    std::fflush(stderr);
    raise_internal_error(description);
  } catch (...) {
    std::fprintf(stderr, "quorvane: internal failure: %s\n  at an unknown location\n",
                 k_generic_failure);
    std::fflush(stderr);
    raise_internal_error(k_generic_failure);
  }
}

// The one place where C++ exceptions stop: nothing may unwind into the interpreter.
PyObject* layout_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t n_positional,
                       PyObject* kwnames) noexcept {
  try {
    return call_layout(args, n_positional, kwnames);
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

PyMethodDef layout_def = {
    "layout",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(layout_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
};

// A nonnegative size makes a re-import call the init function again instead of copying a cached
// module, so that the once-per-process rule below is what decides.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quorvane", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool add_exported_function(PyObject* module, PyMethodDef* def) {
  const Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  const Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return false;
  const Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;

  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "quorvane.__all__ must be a list");
    return false;
  }
  return PyList_Append(all.get(), name.get()) == 0 &&
         PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

}  // namespace

// Single-phase initialisation, allowed once per process: the exception class is process-wide, and
// a module made again (after a reload, or in a subinterpreter) would raise a class that belongs
// to the first one.
PyMODINIT_FUNC PyInit_quorvane(void) {
  static bool initialised = false;
  if (initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "quorvane may be initialised only once per interpreter process");
    return nullptr;
  }
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module || !add_exported_function(module.get(), &layout_def)) return nullptr;
  initialised = true;
  return module.release();
}
