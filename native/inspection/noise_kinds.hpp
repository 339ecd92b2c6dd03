// The kinds of noise other than Gaussian: which kind each column gets, the
// columns read once, each repeat's draws and the noisy values of a copy.
#pragma once

#include <cstddef>
#include <vector>

#include "inspection/engine.hpp"

namespace inspection {

// What noise_kind asks: one kind for every feature, or kinds by column, the
// others by default (numeric columns Gaussian, every other one a swap).
struct KindChoice {
    bool single = false;
    Feature kind;                      // the one kind (kind and fn)
    std::vector<Feature> by_column;    // a dict's kinds (col, kind and fn)
};

// noise_kind read and checked, its feature names resolved by `column`.
KindChoice read_kind_choice(rt::Scope& s, const Inputs& in, const char* caller);

// Whether features=None takes column c: every column, but one kind given
// for all takes only the columns it applies to.
bool takes_column(const KindChoice& choice, std::size_t c, bool numeric);

// Feature c with its kind, checked to apply to the column; the kinds of a
// dict checked to name perturbed features only.
Feature feature_of(rt::Scope& s, const Inputs& in, const KindChoice& choice, std::size_t c, bool numeric);
void check_kinds_named(rt::Scope& s, const Inputs& in, const KindChoice& choice, const std::vector<std::size_t>& cols);

// Reads what the other kinds need of their columns (after the kernel's base
// is set), each checked to fit its kind.
void read_other_columns(rt::Scope& s, Inputs& in);

// Levels above 1 refused (scikit-learn's parameter error) where a feature
// has a kind whose level is a probability.
void check_probability_levels(rt::Scope& s, const Inputs& in, const std::vector<double>& levels, const char* name,
                              const char* caller);

// Repeat r's draws of feature f (not Gaussian), shared by every level up
// to `top`: (the cells some level hits, their uniforms, their replacement
// rows or None for missing), or None for a callable.
py::object kind_draws(rt::Scope& s, const Plan& plan, const Feature& f, std::size_t r, double top);

// Feature f's values in a copy of repeat r at `level`, from its draws.
py::object noisy_values(rt::Scope& s, const Plan& plan, const Feature& f, std::size_t r, double level,
                        const py::object& draws);

// Writes a feature's values into a copy (a frame by name, an array by column).
void put_column(rt::Scope& s, const Plan& plan, const py::object& copy, const Feature& f, const py::object& values);
// Feature f's clean values put back into a working copy, whatever its kind.
void clean_feature(rt::Scope& s, const Plan& plan, const py::object& work, const Feature& f);

// Every feature not Gaussian of repeat r's copy at `level`, with its draws.
void other_noise(rt::Scope& s, const Plan& plan, const py::object& copy, std::size_t r, double level,
                 const std::vector<py::object>& draws);

}  // namespace inspection
