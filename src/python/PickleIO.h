#pragma once

// The file steps shared by the model file and the corpus file: one dict pickled with the
// interpreter's own pickle module, through builtins.open.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

namespace py = pybind11;

// Writes the dict that `build` returns as one pickle (pickle.dump(data, file), the default
// protocol) to `filepath`, a path as open() takes it (a name the file system's encoding cannot
// decode arrives surrogate-escaped, as os.fsdecode gives it).
//
// The path is checked first, with the errors open(path, "wb") would raise, so that a save that
// cannot succeed fails before `build` converts the model. The file is written under a temporary
// name in the target's folder and renamed over the target only after dump, flush and close have
// succeeded: on any failure the old file is untouched and the temporary file removed. A target
// that is not a regular file (a device or a pipe), or an existing file in a folder where no file
// can be created, is written in place instead, as open(path, "wb") would. Every file opened is
// closed on every path. The temporary file is created readable by its owner only and given
// the target's permission bits (a new file's: 0666 less the umask) just before the rename.
void save_pickle(const py::str& filepath, const std::function<py::dict()>& build);

// Reads one pickle from `filepath`, closes the file, and returns the object read, converted by
// dict() when it is not a dict. The bytes are scanned before they are unpickled: any opcode that
// can import or call, and any second reference to one list or dict, raise UnpicklingError
// whatever the process has registered or cached; the unpickler's find_class refuses every
// global besides. A dict whose keys are not all str raises UnpicklingError too.
py::dict load_pickle(const py::str& filepath);

// data[key]; KeyError(key) when it is missing.
py::object pickle_item(const py::dict& data, std::string_view key);

}  // namespace tarnwick
