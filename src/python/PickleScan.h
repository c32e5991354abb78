#pragma once

// A check of pickle bytes made before the unpickler sees them. Refusing globals in find_class is
// not enough: EXT1/EXT2/EXT4 push a callable from copyreg's cache without asking find_class, and
// memo fetches let a few bytes expand into a huge object graph. This walk reads the opcodes in
// the unpickler's own order and refuses both. It includes neither Python nor pybind11, so that a
// native test can link it.

#include <string>
#include <string_view>

namespace tarnwick {

// Empty when `data` (one pickle, any protocol 0-5) holds only plain data a model or corpus file
// may hold; otherwise a short message naming the first refused opcode and its byte offset.
//
// Refused: every opcode that can import or call (GLOBAL, STACK_GLOBAL, INST, OBJ, REDUCE, NEWOBJ,
// NEWOBJ_EX, EXT1/2/4, PERSID, BINPERSID, BUILD), out-of-band buffers, unknown opcode bytes, a
// memo fetch or DUP of a list, dict, tuple, set, frozenset or bytearray (a file the library
// writes never refers to one container twice), a memo index past the next free slot (pickle
// fills the memo in order; the unpickler sizes its memo table by the index), a decimal memo
// index that is not plain digits, and an opcode that runs past the end of its frame or a frame
// that starts inside another (the C unpickler reading a file would then read other bytes than
// this walk).
//
// Empty as well at the first point where the unpickler itself fails, since it reads nothing
// after it: data ending inside an opcode or before STOP, a length past the end of the data, too
// few objects or no mark on the stack, a fetch of a memo slot never stored. Nothing after STOP
// is read. The unpickler must be given these same bytes.
// With `refuse_truncation`, an opcode whose argument reaches past the end of `data` is refused too
// ("pickle data was truncated: ..."), so that no length field can make the unpickler allocate more
// than the data holds.
std::string unsafe_pickle_content(std::string_view data, bool refuse_truncation = false);

}  // namespace tarnwick
