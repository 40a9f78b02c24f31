// Host flavour: the CUB parts the engine uses.
#pragma once

#include "cub/device/device_radix_sort.cuh"
