#pragma once

// The conversions fit_shard shares between the model classes (ShardBinding.cpp).

#include <pybind11/pybind11.h>

#include "model/Shard.h"
#include "python/Arguments.h"

namespace tarnwick {

// BM25T's carried sums of ln c, as shard_log_sums returns them: a dict of doc_n, b, counts and
// log_sums (a float64 array, one entry per term of the global statistics). Throws ArgumentFault.
CarriedLogSums log_sums_from_py(pybind11::handle value);
pybind11::dict log_sums_to_py(const CarriedLogSums& carried);

// The statistics of a whole corpus, as merge_statistics returns them.
PartStatistics global_statistics_param(const Call& call, pybind11::handle value);

}  // namespace tarnwick
