#include "python/PickleScan.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tarnwick {
namespace {

// The opcodes of pickle protocols 0-5, named as in pickletools.
enum Opcode : unsigned char {
    MARK = '(',
    STOP = '.',
    POP = '0',
    POP_MARK = '1',
    DUP = '2',
    FLOAT = 'F',
    INT = 'I',
    BININT = 'J',
    BININT1 = 'K',
    LONG = 'L',
    BININT2 = 'M',
    NONE = 'N',
    PERSID = 'P',
    BINPERSID = 'Q',
    REDUCE = 'R',
    STRING = 'S',
    BINSTRING = 'T',
    SHORT_BINSTRING = 'U',
    UNICODE = 'V',
    BINUNICODE = 'X',
    APPEND = 'a',
    BUILD = 'b',
    GLOBAL = 'c',
    DICT = 'd',
    EMPTY_DICT = '}',
    APPENDS = 'e',
    GET = 'g',
    BINGET = 'h',
    INST = 'i',
    LONG_BINGET = 'j',
    LIST = 'l',
    EMPTY_LIST = ']',
    OBJ = 'o',
    PUT = 'p',
    BINPUT = 'q',
    LONG_BINPUT = 'r',
    SETITEM = 's',
    TUPLE = 't',
    EMPTY_TUPLE = ')',
    SETITEMS = 'u',
    BINFLOAT = 'G',
    PROTO = 0x80,
    NEWOBJ = 0x81,
    EXT1 = 0x82,
    EXT2 = 0x83,
    EXT4 = 0x84,
    TUPLE1 = 0x85,
    TUPLE2 = 0x86,
    TUPLE3 = 0x87,
    NEWTRUE = 0x88,
    NEWFALSE = 0x89,
    LONG1 = 0x8a,
    LONG4 = 0x8b,
    BINBYTES = 'B',
    SHORT_BINBYTES = 'C',
    SHORT_BINUNICODE = 0x8c,
    BINUNICODE8 = 0x8d,
    BINBYTES8 = 0x8e,
    EMPTY_SET = 0x8f,
    ADDITEMS = 0x90,
    FROZENSET = 0x91,
    NEWOBJ_EX = 0x92,
    STACK_GLOBAL = 0x93,
    MEMOIZE = 0x94,
    FRAME = 0x95,
    BYTEARRAY8 = 0x96,
    NEXT_BUFFER = 0x97,
    READONLY_BUFFER = 0x98,
};

// How an opcode's argument follows the opcode byte.
enum class ArgFormat : std::uint8_t {
    none,
    fixed1,         // little-endian unsigned integers of 1, 2, 4 or 8 bytes
    fixed2,
    fixed4,
    fixed8,
    line,           // bytes up to and including '\n'
    line_pair,      // two such lines (module and name)
    sized1,         // a 1-byte length, then that many bytes
    sized4,         // a 4-byte length, then that many bytes (see read_arg on its sign)
    sized8,         // an 8-byte unsigned length, then that many bytes
};

struct OpcodeInfo {
    const char* name = nullptr;  // nullptr: not an opcode
    ArgFormat format = ArgFormat::none;
    bool refused = false;        // imports, calls, or reaches outside the pickle
};

constexpr std::array<OpcodeInfo, 256> make_opcode_table() {
    std::array<OpcodeInfo, 256> t{};
    const auto add = [&t](Opcode code, const char* name, ArgFormat format) { t[code] = {name, format, false}; };
    const auto refuse = [&t](Opcode code, const char* name, ArgFormat format) { t[code] = {name, format, true}; };
    using F = ArgFormat;
    add(MARK, "MARK", F::none);
    add(STOP, "STOP", F::none);
    add(POP, "POP", F::none);
    add(POP_MARK, "POP_MARK", F::none);
    add(DUP, "DUP", F::none);
    add(FLOAT, "FLOAT", F::line);
    add(INT, "INT", F::line);
    add(BININT, "BININT", F::fixed4);
    add(BININT1, "BININT1", F::fixed1);
    add(LONG, "LONG", F::line);
    add(BININT2, "BININT2", F::fixed2);
    add(NONE, "NONE", F::none);
    refuse(PERSID, "PERSID", F::line);
    refuse(BINPERSID, "BINPERSID", F::none);
    refuse(REDUCE, "REDUCE", F::none);
    add(STRING, "STRING", F::line);
    add(BINSTRING, "BINSTRING", F::sized4);
    add(SHORT_BINSTRING, "SHORT_BINSTRING", F::sized1);
    add(UNICODE, "UNICODE", F::line);
    add(BINUNICODE, "BINUNICODE", F::sized4);
    add(APPEND, "APPEND", F::none);
    refuse(BUILD, "BUILD", F::none);
    refuse(GLOBAL, "GLOBAL", F::line_pair);
    add(DICT, "DICT", F::none);
    add(EMPTY_DICT, "EMPTY_DICT", F::none);
    add(APPENDS, "APPENDS", F::none);
    add(GET, "GET", F::line);
    add(BINGET, "BINGET", F::fixed1);
    refuse(INST, "INST", F::line_pair);
    add(LONG_BINGET, "LONG_BINGET", F::fixed4);
    add(LIST, "LIST", F::none);
    add(EMPTY_LIST, "EMPTY_LIST", F::none);
    refuse(OBJ, "OBJ", F::none);
    add(PUT, "PUT", F::line);
    add(BINPUT, "BINPUT", F::fixed1);
    add(LONG_BINPUT, "LONG_BINPUT", F::fixed4);
    add(SETITEM, "SETITEM", F::none);
    add(TUPLE, "TUPLE", F::none);
    add(EMPTY_TUPLE, "EMPTY_TUPLE", F::none);
    add(SETITEMS, "SETITEMS", F::none);
    add(BINFLOAT, "BINFLOAT", F::fixed8);
    add(PROTO, "PROTO", F::fixed1);
    refuse(NEWOBJ, "NEWOBJ", F::none);
    refuse(EXT1, "EXT1", F::fixed1);
    refuse(EXT2, "EXT2", F::fixed2);
    refuse(EXT4, "EXT4", F::fixed4);
    add(TUPLE1, "TUPLE1", F::none);
    add(TUPLE2, "TUPLE2", F::none);
    add(TUPLE3, "TUPLE3", F::none);
    add(NEWTRUE, "NEWTRUE", F::none);
    add(NEWFALSE, "NEWFALSE", F::none);
    add(LONG1, "LONG1", F::sized1);
    add(LONG4, "LONG4", F::sized4);
    add(BINBYTES, "BINBYTES", F::sized4);
    add(SHORT_BINBYTES, "SHORT_BINBYTES", F::sized1);
    add(SHORT_BINUNICODE, "SHORT_BINUNICODE", F::sized1);
    add(BINUNICODE8, "BINUNICODE8", F::sized8);
    add(BINBYTES8, "BINBYTES8", F::sized8);
    add(EMPTY_SET, "EMPTY_SET", F::none);
    add(ADDITEMS, "ADDITEMS", F::none);
    add(FROZENSET, "FROZENSET", F::none);
    refuse(NEWOBJ_EX, "NEWOBJ_EX", F::none);
    refuse(STACK_GLOBAL, "STACK_GLOBAL", F::none);
    add(MEMOIZE, "MEMOIZE", F::none);
    add(FRAME, "FRAME", F::fixed8);
    // A file holds no bytearray, and the C unpickler reads one through a buffer of its own that a
    // damaged file can leave exported.
    refuse(BYTEARRAY8, "BYTEARRAY8", F::sized8);
    refuse(NEXT_BUFFER, "NEXT_BUFFER", F::none);
    refuse(READONLY_BUFFER, "READONLY_BUFFER", F::none);
    return t;
}

constexpr std::array<OpcodeInfo, 256> opcode_table = make_opcode_table();

// Reads `data` front to back and never past its end.
class Cursor {
public:
    explicit Cursor(std::string_view data) : data_(data) {}

    bool at_end() const { return pos_ == data_.size(); }
    size_t offset() const { return pos_; }
    unsigned char next_byte() { return static_cast<unsigned char>(data_[pos_++]); }

    // A little-endian unsigned integer of `width` bytes; false when the data ends first.
    bool read_fixed(size_t width, std::uint64_t& value) {
        if (remaining() < width) {
            return false;
        }
        value = 0;
        for (size_t i = 0; i < width; ++i) {
            value |= std::uint64_t{next_byte()} << (8 * i);
        }
        return true;
    }

    // The bytes before the next '\n', which is consumed too; false when there is none.
    bool read_line(std::string_view& line) {
        const size_t end = data_.find('\n', pos_);
        if (end == std::string_view::npos) {
            return false;
        }
        line = data_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return true;
    }

    // Compared without arithmetic on `count`, which comes from the file.
    bool skip(std::uint64_t count) {
        if (count > remaining()) {
            return false;
        }
        pos_ += static_cast<size_t>(count);
        return true;
    }

private:
    size_t remaining() const { return data_.size() - pos_; }

    std::string_view data_;
    size_t pos_ = 0;
};

struct Arg {
    std::uint64_t number = 0;  // the value of a fixed-width argument
    std::string_view line;     // the first line of a line argument, without '\n'
};

// The argument of an opcode in `format`; nullopt where the data ends inside it or its length
// reaches past the end, where the unpickler fails too.
//
// BINSTRING and LONG4 lengths are signed in pickletools, but the C unpickler reads a BINSTRING
// length as unsigned. Both are read as unsigned here: where a reader rejects a negative length,
// going on costs nothing, since the walk can only refuse more.
std::optional<Arg> read_arg(Cursor& cursor, ArgFormat format) {
    Arg arg;
    std::uint64_t length = 0;
    std::string_view second_line;
    bool ok = true;
    switch (format) {
    case ArgFormat::none:
        break;
    case ArgFormat::fixed1:
        ok = cursor.read_fixed(1, arg.number);
        break;
    case ArgFormat::fixed2:
        ok = cursor.read_fixed(2, arg.number);
        break;
    case ArgFormat::fixed4:
        ok = cursor.read_fixed(4, arg.number);
        break;
    case ArgFormat::fixed8:
        ok = cursor.read_fixed(8, arg.number);
        break;
    case ArgFormat::line:
        ok = cursor.read_line(arg.line);
        break;
    case ArgFormat::line_pair:
        ok = cursor.read_line(arg.line) && cursor.read_line(second_line);
        break;
    case ArgFormat::sized1:
        ok = cursor.read_fixed(1, length) && cursor.skip(length);
        break;
    case ArgFormat::sized4:
        ok = cursor.read_fixed(4, length) && cursor.skip(length);
        break;
    case ArgFormat::sized8:
        ok = cursor.read_fixed(8, length) && cursor.skip(length);
        break;
    }
    if (!ok) {
        return std::nullopt;
    }
    return arg;
}

// What an object on the unpickler's stack is, as far as sharing it matters.
enum class Kind : std::uint8_t { scalar, str, bytes, list, dict, tuple, set, frozenset, bytearray };

bool is_container(Kind kind) { return kind != Kind::scalar && kind != Kind::str && kind != Kind::bytes; }

// The kind of the new object that `code` pushes without consuming anything, if it is such an
// opcode.
std::optional<Kind> literal_kind(unsigned char code) {
    switch (code) {
    case INT:
    case BININT:
    case BININT1:
    case BININT2:
    case LONG:
    case LONG1:
    case LONG4:
    case FLOAT:
    case BINFLOAT:
    case NONE:
    case NEWTRUE:
    case NEWFALSE:
        return Kind::scalar;
    case STRING:  // a str or bytes, as the unpickler's encoding decides; neither is a container
    case BINSTRING:
    case SHORT_BINSTRING:
    case UNICODE:
    case SHORT_BINUNICODE:
    case BINUNICODE:
    case BINUNICODE8:
        return Kind::str;
    case BINBYTES:
    case SHORT_BINBYTES:
    case BINBYTES8:
        return Kind::bytes;
    case BYTEARRAY8:
        return Kind::bytearray;
    case EMPTY_LIST:
        return Kind::list;
    case EMPTY_DICT:
        return Kind::dict;
    case EMPTY_TUPLE:
        return Kind::tuple;
    case EMPTY_SET:
        return Kind::set;
    default:
        return std::nullopt;
    }
}

// The unpickler's stack with object kinds in place of objects. As in the unpickler, a mark is a
// position in the stack, and an opcode may consume only the objects above the innermost mark.
class KindStack {
public:
    void push(Kind kind) { kinds_.push_back(kind); }
    Kind top() const { return kinds_.back(); }
    size_t above_mark() const { return kinds_.size() - fence(); }
    void pop(size_t count) { kinds_.resize(kinds_.size() - count); }

    void mark() { marks_.push_back(kinds_.size()); }
    bool top_is_mark() const { return !marks_.empty() && marks_.back() == kinds_.size(); }
    void drop_top_mark() { marks_.pop_back(); }

    // Removes the innermost mark and the objects above it; false when there is no mark.
    bool pop_mark() {
        if (marks_.empty()) {
            return false;
        }
        kinds_.resize(marks_.back());
        marks_.pop_back();
        return true;
    }

    // The same for APPENDS, SETITEMS and ADDITEMS, which also need the object below the mark
    // (the one they fill) above the next mark.
    bool pop_mark_onto_object() {
        if (marks_.empty()) {
            return false;
        }
        const size_t position = marks_.back();
        marks_.pop_back();
        if (position <= fence()) {
            return false;
        }
        kinds_.resize(position);
        return true;
    }

private:
    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    std::vector<Kind> kinds_;
    std::vector<size_t> marks_;
};

// The kind held in each memo slot. Pickle fills the memo in order (each index is the number of
// slots filled before it), so the slots are dense and a vector holds them; an index past the next
// free slot is refused rather than stored.
class MemoKinds {
public:
    // False when `index` skips free slots.
    bool put(std::uint64_t index, Kind kind) {
        if (index > slots_.size()) {
            return false;
        }
        if (index == slots_.size()) {
            slots_.push_back(kind);
        } else {
            slots_[static_cast<size_t>(index)] = kind;
        }
        return true;
    }
    // MEMOIZE: the index is the number of slots filled.
    void append(Kind kind) { slots_.push_back(kind); }
    // nullopt for a slot never stored.
    std::optional<Kind> get(std::uint64_t index) const {
        if (index >= slots_.size()) {
            return std::nullopt;
        }
        return slots_[static_cast<size_t>(index)];
    }

private:
    std::vector<Kind> slots_;
};

// Pickle writes the memo index of GET and PUT as plain decimal digits. The unpickler also
// takes signs, underscores and spaces, which a pickled file never holds, so those are refused
// rather than parsed. Values too large for 64 bits saturate: no slot has such an index.
std::optional<std::uint64_t> decimal_memo_index(std::string_view line) {
    if (line.empty()) {
        return std::nullopt;
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : line) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    return value;
}

// What one opcode does to the scan.
enum class Verdict : std::uint8_t {
    next,              // go on to the next opcode
    reader_stops,      // the unpickler stops here (STOP or its own error): nothing after matters
    not_plain_data,    // imports, calls, or reaches outside the pickle
    unknown_opcode,
    shared_container,  // a second reference to a list, dict, tuple, set or bytearray
    memo_gap,          // a memo index past the next free slot
    memo_index_text,   // a decimal memo index that is not plain digits
    long_decimal,      // an int or memo index written in more decimal digits than any value needs
    frame_overrun,     // an opcode or its argument runs past the end of its frame
    frame_in_frame,    // a frame starts before the previous one ends
};

// The longest decimal text an INT, LONG, GET or PUT may have: the interpreter's default limit of
// digits for an int, with a sign and LONG's suffix. Text to int costs time quadratic in its
// length, and with the limit lifted (sys.set_int_max_str_digits(0)) a megabyte of digits would
// take minutes.
constexpr size_t kMaxDecimalText = 4300 + 2;

std::string reason(Verdict verdict) {
    switch (verdict) {
    case Verdict::not_plain_data:
        return "a model or corpus file holds plain data only";
    case Verdict::unknown_opcode:
        return "not a pickle opcode";
    case Verdict::shared_container:
        return "a model or corpus file never refers to one list or dict twice";
    case Verdict::memo_gap:
        return "a memo index past the next free slot";
    case Verdict::memo_index_text:
        return "a memo index that is not plain decimal digits";
    case Verdict::long_decimal:
        return "a number written in more than " + std::to_string(kMaxDecimalText) + " characters";
    case Verdict::frame_overrun:
        return "it runs past the end of its frame";
    case Verdict::frame_in_frame:
        return "a frame starts before the previous one ends";
    case Verdict::next:
    case Verdict::reader_stops:
        break;
    }
    return "";
}

std::string refusal(unsigned char code, size_t offset, Verdict verdict) {
    std::string name;
    if (opcode_table[code].name != nullptr) {
        name = opcode_table[code].name;
    } else {
        constexpr const char* hex = "0123456789abcdef";
        name = {'0', 'x', hex[code >> 4], hex[code & 0xf]};
    }
    return "opcode " + name + " at byte " + std::to_string(offset) + " refused: " + reason(verdict);
}

class Scan {
public:
    Scan(std::string_view data, bool refuse_truncation) : refuse_truncation_(refuse_truncation), cursor_(data) {}

    std::string run() {
        while (!cursor_.at_end()) {
            const size_t offset = cursor_.offset();
            const unsigned char code = cursor_.next_byte();
            const OpcodeInfo& info = opcode_table[code];
            if (info.name == nullptr) {
                return refusal(code, offset, Verdict::unknown_opcode);
            }
            if (info.refused) {
                return refusal(code, offset, Verdict::not_plain_data);
            }
            const std::optional<Arg> arg = read_arg(cursor_, info.format);
            if (!arg) {
                // The C unpickler allocates a counted object's whole length before it reads it, so
                // a few bytes could ask for gigabytes: refuse here, with the unpickler's own words.
                return refuse_truncation_ ? "pickle data was truncated: opcode " + std::string(info.name) + " at byte " +
                                                std::to_string(offset) + " reaches past the end"
                                          : std::string();
            }
            Verdict verdict = check_frame(code, offset, arg->number);
            if (verdict == Verdict::next) {
                verdict = apply(code, *arg);
            }
            if (verdict == Verdict::reader_stops) {
                return {};
            }
            if (verdict != Verdict::next) {
                return refusal(code, offset, verdict);
            }
        }
        return {};  // no STOP: the unpickler reports the truncation
    }

private:
    bool refuse_truncation_ = false;

    // The C unpickler reading from a file holds one frame in its buffer; a read that runs past
    // the buffer's end drops what is left of it and goes on at the file position, so it would
    // see other bytes than this walk. Pickle never splits an opcode across frames nor nests
    // them, and the pure-Python reader rejects both, so both are refused.
    Verdict check_frame(unsigned char code, size_t offset, std::uint64_t frame_length) {
        const bool in_frame = offset < frame_end_;
        if (code == FRAME) {
            if (in_frame) {
                return Verdict::frame_in_frame;
            }
            const size_t start = cursor_.offset();
            constexpr size_t max = std::numeric_limits<size_t>::max();
            frame_end_ = frame_length > max - start ? max : start + static_cast<size_t>(frame_length);
            return Verdict::next;
        }
        if (in_frame && cursor_.offset() > frame_end_) {
            return Verdict::frame_overrun;
        }
        return Verdict::next;
    }

    Verdict apply(unsigned char code, const Arg& arg) {
        if ((code == INT || code == LONG || code == GET || code == PUT) && arg.line.size() > kMaxDecimalText) {
            return Verdict::long_decimal;
        }
        if (const std::optional<Kind> kind = literal_kind(code)) {
            stack_.push(*kind);
            return Verdict::next;
        }
        switch (code) {
        case PROTO:
        case FRAME:  // its bounds are kept by check_frame; the opcodes inside are walked as any
            return Verdict::next;
        case STOP:
            return Verdict::reader_stops;
        case MARK:
            stack_.mark();
            return Verdict::next;
        case POP:
            return pop();
        case POP_MARK:
            return stack_.pop_mark() ? Verdict::next : Verdict::reader_stops;
        case DUP:
            return dup();
        case APPEND:
            return consume(2, 1);
        case SETITEM:
            return consume(3, 2);
        case APPENDS:
        case SETITEMS:
        case ADDITEMS:
            return stack_.pop_mark_onto_object() ? Verdict::next : Verdict::reader_stops;
        case LIST:
            return collect(Kind::list);
        case TUPLE:
            return collect(Kind::tuple);
        case DICT:
            return collect(Kind::dict);
        case FROZENSET:
            return collect(Kind::frozenset);
        case TUPLE1:
            return pack_tuple(1);
        case TUPLE2:
            return pack_tuple(2);
        case TUPLE3:
            return pack_tuple(3);
        case GET:
        case PUT: {
            const std::optional<std::uint64_t> index = decimal_memo_index(arg.line);
            if (!index) {
                return Verdict::memo_index_text;
            }
            return code == GET ? fetch(*index) : store(*index);
        }
        case BINGET:
        case LONG_BINGET:
            return fetch(arg.number);
        case BINPUT:
        case LONG_BINPUT:
            return store(arg.number);
        case MEMOIZE:
            return memoize();
        default:
            return Verdict::unknown_opcode;  // every opcode in the table is handled above
        }
    }

    // POP removes a mark when one is on top, as the unpickler's does.
    Verdict pop() {
        if (stack_.top_is_mark()) {
            stack_.drop_top_mark();
            return Verdict::next;
        }
        return consume(1, 1);
    }

    // Needs `needed` objects above the innermost mark and removes `removed` of them (a list or
    // dict that is filled stays).
    Verdict consume(size_t needed, size_t removed) {
        if (stack_.above_mark() < needed) {
            return Verdict::reader_stops;
        }
        stack_.pop(removed);
        return Verdict::next;
    }

    Verdict collect(Kind kind) {
        if (!stack_.pop_mark()) {
            return Verdict::reader_stops;
        }
        stack_.push(kind);
        return Verdict::next;
    }

    Verdict pack_tuple(size_t count) {
        if (stack_.above_mark() < count) {
            return Verdict::reader_stops;
        }
        stack_.pop(count);
        stack_.push(Kind::tuple);
        return Verdict::next;
    }

    Verdict dup() {
        if (stack_.above_mark() == 0) {
            return Verdict::reader_stops;
        }
        if (is_container(stack_.top())) {
            return Verdict::shared_container;
        }
        stack_.push(stack_.top());
        return Verdict::next;
    }

    Verdict fetch(std::uint64_t index) {
        const std::optional<Kind> kind = memo_.get(index);
        if (!kind) {
            return Verdict::reader_stops;  // the unpickler reports the missing slot
        }
        if (is_container(*kind)) {
            return Verdict::shared_container;
        }
        stack_.push(*kind);
        return Verdict::next;
    }

    Verdict store(std::uint64_t index) {
        if (stack_.above_mark() == 0) {
            return Verdict::reader_stops;
        }
        return memo_.put(index, stack_.top()) ? Verdict::next : Verdict::memo_gap;
    }

    Verdict memoize() {
        if (stack_.above_mark() == 0) {
            return Verdict::reader_stops;
        }
        memo_.append(stack_.top());
        return Verdict::next;
    }

    Cursor cursor_;
    size_t frame_end_ = 0;  // where the latest frame ends; opcodes before it lie inside it
    KindStack stack_;
    MemoKinds memo_;
};

}  // namespace

std::string unsafe_pickle_content(std::string_view data, bool refuse_truncation) {
    return Scan(data, refuse_truncation).run();
}

}  // namespace tarnwick
