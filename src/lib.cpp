// The CPython extension module `quorvane`: binds and converts the arguments of `layout`, calls
// the layout library with the interpreter lock held, and turns its result or failure into Python
// objects. Written against the plain C API; every owned reference lives in a `Ref`.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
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
#include "vec2.hpp"

namespace {

// Owns one strong reference (or none) and drops it on every path out of a scope.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; null (a failed C-API call) gives an empty Ref.
  static Ref steal(PyObject* object) { return Ref(object); }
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

// Every conversion below returns nullopt exactly when it has set a Python exception.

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

  const Py_ssize_t n_keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    const auto parameter =
        std::find_if(k_parameters.begin(), k_parameters.end(), [name](const char* parameter) {
          return PyUnicode_CompareWithASCIIString(name, parameter) == 0;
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
#if PY_VERSION_HEX >= 0x030C0000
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
  const Ref renamed = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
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
  const Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  const long value = PyLong_AsLong(index.get());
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

std::optional<quorvane::graph::Edge> to_edge(PyObject* object) {
  if (!PySequence_Check(object)) {
    raise_not_a_sequence(object);
    return std::nullopt;
  }
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return std::nullopt;
  if (size != 2) {
    PyErr_Format(PyExc_ValueError, "expected a sequence of length 2 (got %zd)", size);
    return std::nullopt;
  }
  std::array<quorvane::graph::NodeId, 2> ends{};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    const Ref item = Ref::steal(PySequence_GetItem(object, i));
    if (!item) return std::nullopt;
    const std::optional<std::uint32_t> end = to_node_id(item.get());
    if (!end) return std::nullopt;
    ends[i] = *end;
  }
  return quorvane::graph::Edge{ends[0], ends[1]};
}

// Items of any sequence except a str, read with the iterator protocol in iteration order.
template <class Convert>
auto to_vector(PyObject* object, Convert convert)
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
  std::vector<Item> items;
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) {
    PyErr_Clear();
  } else {
    items.reserve(static_cast<std::size_t>(std::min(size, k_max_reserve)));
  }
  const Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  while (const Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    std::optional<Item> value = convert(item.get());
    if (!value) return std::nullopt;
    items.push_back(*value);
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
    PyObject* value = PyFloat_FromDouble(static_cast<double>(positions[i].*axis));
    if (value == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
  }
  return list.release();
}

// Thrown through the library when a Python error is already set and the call must end.
struct PythonErrorSet {};

// The body of `layout`; it may throw, and `layout_entry` maps what it throws.
PyObject* call_layout(PyObject* const* args, Py_ssize_t n_positional, PyObject* kwnames) {
  std::array<PyObject*, k_parameters.size()> bound{};
  if (!bind_arguments(args, n_positional, kwnames, bound)) return nullptr;
  const auto present = [&bound](std::size_t i) {
    return bound[i] != nullptr && bound[i] != Py_None;
  };

  const std::optional<std::uint32_t> n_nodes = convert_argument(0, bound[0], to_node_id);
  if (!n_nodes) return nullptr;
  std::optional<std::vector<quorvane::graph::Edge>> edges =
      convert_argument(1, bound[1], [](PyObject* object) { return to_vector(object, to_edge); });
  if (!edges) return nullptr;
  quorvane::LayoutProps props;
  if (present(2)) {
    props.lengths = convert_argument(2, bound[2],
                                     [](PyObject* object) { return to_vector(object, to_length); });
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
    const std::source_location& where = error.where();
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
