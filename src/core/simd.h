// Shared conventions of the SIMD kernels.
//
// Every kernel is written once with Highway and compiled for each instruction set the processor
// family offers (foreach_target.h); HWY_DYNAMIC_DISPATCH calls the best one the running processor
// supports, chosen once per process. Every kernel also has a plain scalar twin, written for
// clarity, that produces identical bytes; the tests compare the two.
//
// Highway always compiles the baseline target as well. On x86-64 built without -march flags that
// target is HWY_SCALAR (an emulation on which 128-bit block code does not compile), so kernels
// test ZAV_HWY_VECTOR inside their HWY_NAMESPACE block and call their scalar twin when it is 0.
#pragma once

#define ZAV_HWY_VECTOR (HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128)
