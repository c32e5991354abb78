// save_index and load_index: the index file (model/IndexFile.h) for every class, chosen by the
// object's dynamic class.

#include "python/Bindings.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "python/Access.h"
#include "python/Arguments.h"

namespace tarnwick {

namespace {

// The path as the OS sees it: os.fsencode, so that undecodable names survive.
std::string os_path(const py::str& path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// Runs `work` without the GIL; an OS failure becomes the OSError subclass that open() would
// raise, naming the path.
template <class Work>
void with_os_errors(const py::str& path, Work&& work) {
    try {
        without_gil([&] {
            work();
            return 0;
        });
    } catch (const std::system_error& e) {
        errno = e.code().value();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

void def_index_methods(py::class_<Base>& cls) {
    cls.def(
           "save_index",
           [](Base& self, PathArg path) {
               const Call call(&self, "save_index", {{"path", path.handle()}});
               const py::str p = call.convert("path", [&] { return to_path(path.handle()); });
               const std::string native = os_path(p);
               with_os_errors(p, [&] { ops_of(self).save_index(self, native); });
           },
           "Save the model as an index file (replaced atomically)", py::arg("path"))
        .def(
            "load_index",
            [](Base& self, PathArg path, BoolArg mmap) {
                const Call call(&self, "load_index", {{"path", path.handle()}, {"mmap", mmap.handle()}});
                const py::str p = call.convert("path", [&] { return to_path(path.handle()); });
                const bool map = call.convert("mmap", [&] { return to_bool(mmap.handle()); });
                const std::string native = os_path(p);
                with_os_errors(p, [&] { ops_of(self).load_index(self, native, map); });
            },
            "Load an index file saved by save_index of the same class; mmap=True reads it through a "
            "read-only mapping",
            py::arg("path"), py::kw_only(), py::arg("mmap") = false);
}

}  // namespace tarnwick
