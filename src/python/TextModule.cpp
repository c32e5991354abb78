// The module tarnwick._text: the text analyzer, beside the models of tarnwick._core (which
// accept its Analyzer objects).

#include <pybind11/pybind11.h>

#include "python/Bindings.h"

PYBIND11_MODULE(_text, m) {
    m.doc() = "The text analyzer: raw text to terms (tarnwick.Analyzer).";
    tarnwick::register_analyzer(m);
    tarnwick::lead_call_errors_with_cause(m);
}
