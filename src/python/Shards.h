#pragma once

// The conversion fit_shard shares between the model classes (ShardBinding.cpp).

#include <pybind11/pybind11.h>

#include "model/Shard.h"
#include "python/Arguments.h"

namespace tarnwick {

// The statistics of a whole corpus, as merge_statistics returns them.
PartStatistics global_statistics_param(const Call& call, pybind11::handle value);

}  // namespace tarnwick
