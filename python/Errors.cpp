// orvane.Error: the exception class of the module, and the translation of
// the core's failures (CoreError) into it.
#include <pybind11/eval.h>

#include "Module.h"

namespace orvanepy {

namespace {

py::object &ErrorType() {
  static py::object *type = nullptr;
  if (!type) type = new py::object();  // kept for the life of the interpreter
  return *type;
}

const char kErrorClass[] = R"py(
class Error(Exception):
    """A failure of the system: .message is its text, .code its number
    (the error codes of the core)."""

    def __init__(self, message, code=0):
        super().__init__(message, code)
        self.message = message
        self.code = code

    def __str__(self):
        return "%s (code %s)" % (self.message, self.code)
)py";

}  // namespace

// orvane.Error, defined in Python so that it is an ordinary exception class,
// and the translation of the core's failures into it.
void BindErrors(py::module_ &mod) {
  py::dict scope;
  scope["__name__"] = "orvane";
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(kErrorClass, scope);
  ErrorType() = scope["Error"];
  mod.attr("Error") = ErrorType();
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const CoreError &e) {
      py::object err = ErrorType()(e.message, e.code);
      PyErr_SetObject(ErrorType().ptr(), err.ptr());
    }
  });
}

}  // namespace orvanepy
