#include "python/PickleIO.h"

#include "python/Gil.h"

#include <cerrno>
#include <string>

#include "model/IndexFile.h"
#include "python/PickleScan.h"
#include "python/PyConvert.h"

namespace tarnwick {

namespace {

// An OSError of the subclass that `err` selects (FileNotFoundError, IsADirectoryError, ...),
// naming `path`, as open() raises it.
[[noreturn]] void raise_os_error(int err, const py::str& path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// Used on paths that are already failing: the first error is the one worth reporting.
void close_quietly(const py::object& file) noexcept {
    try {
        file.attr("close")();
    } catch (const ThreadExit&) {
        park_exiting_thread();
    } catch (...) {
    }
}

void remove_quietly(const py::module_& os, const py::object& path) noexcept {
    try {
        os.attr("remove")(path);
    } catch (const ThreadExit&) {
        park_exiting_thread();
    } catch (...) {
    }
}

// Where a save ends up, decided before anything is built or written.
struct Target {
    py::object path;            // symlinks resolved: the file that open(path, "wb") would write
    py::object folder;
    py::object mode;            // permission bits of the file being replaced, or None
    bool in_place = false;      // write through open(path, "wb") instead of a rename
};

Target resolve_target(const py::module_& os, const py::str& path) {
    const py::object os_path = os.attr("path");
    const py::module_ stat = py::module_::import("stat");
    if (py::len(path) == 0) {
        raise_os_error(ENOENT, path);
    }
    if (path.attr("endswith")(os.attr("sep")).cast<bool>()) {
        raise_os_error(EISDIR, path);
    }
    Target t;
    t.path = os_path.attr("realpath")(path);
    t.folder = os_path.attr("dirname")(t.path);
    t.mode = py::none();
    py::object st = py::none();
    try {
        st = os.attr("stat")(t.path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) {
            throw;
        }
    }
    const int w_ok = os.attr("W_OK").cast<int>();
    const int x_ok = os.attr("X_OK").cast<int>();
    const auto access = [&](const py::object& p, int mode) { return os.attr("access")(p, mode).cast<bool>(); };
    if (!st.is_none()) {
        const py::object st_mode = st.attr("st_mode");
        if (stat.attr("S_ISDIR")(st_mode).cast<bool>()) {
            raise_os_error(EISDIR, path);
        }
        if (!stat.attr("S_ISREG")(st_mode).cast<bool>()) {
            t.in_place = true;  // a device or a pipe: there is nothing to replace
            return t;
        }
        if (!access(t.path, w_ok)) {
            raise_os_error(EACCES, path);
        }
        t.mode = stat.attr("S_IMODE")(st_mode);
    } else if (!os_path.attr("isdir")(t.folder).cast<bool>()) {
        raise_os_error(ENOENT, path);
    }
    if (!access(t.folder, w_ok | x_ok)) {
        if (st.is_none()) {
            raise_os_error(EACCES, path);
        }
        t.in_place = true;  // the file may be written, but no sibling can be created
    }
    return t;
}

// A new file in `folder`, readable and writable by its owner only, opened for binary writing;
// its name is stored in `name`.
py::object open_temporary(const py::module_& builtins, const py::module_& os, const py::object& folder,
                          py::object& name) {
    constexpr int attempts = 100;
    const int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>();
    for (int i = 0; i < attempts; ++i) {
        const py::str leaf(".tarnwick-" + os.attr("urandom")(8).attr("hex")().cast<std::string>() + ".tmp");
        name = os.attr("path").attr("join")(folder, leaf);
        py::object fd;
        try {
            fd = os.attr("open")(name, flags, 0600);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) {
                throw;
            }
            continue;
        }
        try {
            return builtins.attr("open")(fd, "wb");
        } catch (const ThreadExit&) {
            park_exiting_thread();
        } catch (...) {
            os.attr("close")(fd);
            remove_quietly(os, name);
            throw;
        }
    }
    raise_os_error(EEXIST, py::str(name));
}

// The permission bits open(path, "wb") gives a new file: 0666 less the process's umask.
py::object new_file_mode() { return py::int_(0666 & ~index_file::creation_mask()); }

// find_class of the unpickler: model and corpus files hold only dicts, lists, strs, ints and
// floats, so a global in a file is refused before it is looked up.
py::object refuse_global(const py::args& args) {
    const size_t n = args.size();
    const py::object what = n >= 2 ? py::str("global '{}.{}'").format(args[n - 2], args[n - 1]) : py::str("a global");
    const py::object error = py::module_::import("pickle").attr("UnpicklingError");
    PyErr_SetObject(error.ptr(), py::str("{} refused: a model or corpus file names no globals").format(what).ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_unpickling_error(const std::string& message) {
    const py::object error = py::module_::import("pickle").attr("UnpicklingError");
    PyErr_SetString(error.ptr(), message.c_str());
    throw py::error_already_set();
}

py::object restricted_unpickler(const py::module_& pickle, const py::module_& builtins) {
    py::dict members;
    // A builtin function is not bound to the instance: it receives (module, name) only.
    members["find_class"] = py::cpp_function(refuse_global);
    members["__module__"] = py::str("tarnwick");
    return builtins.attr("type")("RestrictedUnpickler", py::make_tuple(pickle.attr("Unpickler")), members);
}

}  // namespace

void save_pickle(const py::str& path, const std::function<py::dict()>& build) {
    const py::module_ pickle = py::module_::import("pickle");
    const py::module_ builtins = py::module_::import("builtins");
    const py::module_ os = py::module_::import("os");
    const Target target = resolve_target(os, path);

    const py::dict data = build();

    if (target.in_place) {
        const py::object file = builtins.attr("open")(path, "wb");
        try {
            pickle.attr("dump")(data, file);
        } catch (const ThreadExit&) {
            park_exiting_thread();
        } catch (...) {
            close_quietly(file);
            throw;
        }
        file.attr("close")();
        return;
    }

    py::object temporary;
    const py::object file = open_temporary(builtins, os, target.folder, temporary);
    try {
        pickle.attr("dump")(data, file);
        // Durable before the rename, so that a crash cannot leave an empty file in its place.
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
        os.attr("chmod")(temporary, target.mode.is_none() ? new_file_mode() : target.mode);
        os.attr("replace")(temporary, target.path);
    } catch (const ThreadExit&) {
        park_exiting_thread();
    } catch (...) {
        close_quietly(file);
        remove_quietly(os, temporary);
        throw;
    }
}

py::dict load_pickle(const py::str& path) {
    const py::module_ pickle = py::module_::import("pickle");
    const py::module_ builtins = py::module_::import("builtins");
    const py::object file = builtins.attr("open")(path, "rb");
    py::object bytes;
    try {
        bytes = file.attr("read")();
    } catch (const ThreadExit&) {
        park_exiting_thread();
    } catch (...) {
        close_quietly(file);
        throw;
    }
    file.attr("close")();
    if (!PyBytes_Check(bytes.ptr())) {
        throw py::type_error("the file's read() returned " + type_name(bytes) + ", not bytes");
    }
    if (starts_like_index_file(std::string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))))) {
        raise_unpickling_error("this is a tarnwick index file (save_index), not a pickle: load it with load_index");
    }
    const std::string refusal = unsafe_pickle_content(
        std::string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))),
        /*refuse_truncation=*/true);
    if (!refusal.empty()) {
        raise_unpickling_error(refusal);
    }
    const py::object stream = py::module_::import("io").attr("BytesIO")(bytes);
    py::object data = restricted_unpickler(pickle, builtins)(stream).attr("load")();
    if (!PyDict_Check(data.ptr())) {
        data = builtins.attr("dict")(data);
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            raise_unpickling_error("a model or corpus file is a dict with str keys, not " + type_name(key) + " keys");
        }
    }
    return py::reinterpret_borrow<py::dict>(data);
}

py::object pickle_item(const py::dict& data, std::string_view key) {
    const py::str name(key.data(), key.size());
    PyObject* value = PyDict_GetItemWithError(data.ptr(), name.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred() == nullptr) {
            PyErr_SetObject(PyExc_KeyError, name.ptr());
        }
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace tarnwick
