// The scoring side of noise_robustness and noise_sensitivity: the models
// and their scorers (models.cpp), one reading of a model's responses to a
// copy (responses.cpp) and the scores of a copy (scoring.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "inspection/engine.hpp"

namespace inspection {

using Named = std::vector<std::pair<py::object, py::object>>;

// The models by name (one model under its class name), each checked to be fitted.
Named named_models(rt::Scope& s, const py::object& estimator, const char* caller);

// Fills plan.models, plan.scorer_names, plan.y, plan.y_num and the weights:
// y and the weights checked as scikit-learn checks them, each classifier's
// labels read through its own classes_, before any prediction.
void prepare_models(rt::Scope& s, Plan& plan, const Named& named, const py::object& X, const py::object& y,
                    const py::object& sample_weight, const py::object& scoring, const py::object& sample_loss);

// The pieces of prepare_models, for the block tasks of Dask input too: the
// scorers by name (into plan.scorer_names); one model with its scorers and
// the loss that ranks its worst-served samples, before y is read; y (plan.y)
// checked against a classifier's classes_ and, with codes, read as positions
// in its labels; and, over all of plan.models, y checked for the regressors
// (and read into plan.y_num where their scores read it).
std::vector<py::object> scorer_entries(rt::Scope& s, Plan& plan, const Named& named, const py::object& scoring,
                                       const char* caller);
Model model_of(rt::Scope& s, const Plan& plan, const py::object& name, const py::object& est,
               const std::vector<py::object>& given);
void read_model_target(rt::Scope& s, const Plan& plan, Model& m, const char* caller, bool codes);
void read_regression_target(rt::Scope& s, Plan& plan, const char* caller);

// Without y (unlabeled.cpp): a scorer or a sample_loss is refused; the
// agreement scores are named; and model m's clean prediction (and
// probabilities) are read to stand for y, with its scorers and its loss.
void refuse_label_needs(rt::Scope& s, const py::object& scoring, const py::object& sample_loss, const char* caller);
void unlabeled_names(rt::Scope& s, Plan& plan, const Named& named);
void read_clean(rt::Scope& s, const Plan& plan, Model& m);
// y (or a clean prediction) as positions in m's labels: classes_, then the
// labels outside them (m.labels, m.y_codes, m.y_pos).
void read_labels(rt::Scope& s, Model& m, const py::object& y);

// One model's responses to one copy: each response method called once, its
// output checked as scikit-learn checks it and read by position in the dtype
// it came in, and what the native scores and the loss read of it.
// v as float64 values (a copy only where v is not C-contiguous float64).
Doubles doubles_in_place(rt::Scope& s, const py::object& v);

struct Responses {
    py::dict raw;                          // method -> ndarray by position
    Doubles pred;                          // a regressor's predictions, read in place
    std::vector<std::int64_t> pred_codes;  // a classifier's labels as positions in its labels
    std::vector<double> true_loss;         // -log p(true class), clipped at the eps of its dtype
    py::object true_loss_array = py::none();  // float32 probabilities: the same as float32 values
    std::vector<double> margin;            // binary: the positive class's score for roc_auc
    std::vector<double> loss;              // the per-sample loss, when it is not made where read
    std::vector<double> shift;             // y=None: the probabilities' distance from the clean ones
};
Responses read_responses(rt::Scope& s, const Plan& plan, const Model& m, const py::object& xin, bool with_loss);
// The output of one response method of m to xin, checked and by position.
py::object response_of(rt::Scope& s, const Plan& plan, const Model& m, const std::string& method, const py::object& xin);

// The scores of model m on a copy: all samples (all[scorer]) and the worst
// fractions counts[f] (worst[scorer * F + f]) when counts is not empty. A
// scorer's error on all samples is raised; on a worst fraction the score is
// NaN and its cause is kept for one warning.
struct Undefined {
    std::size_t scorer, fraction;
    std::string cause;
};
// What the flip levels compare across copies: a classifier's labels as
// positions in its labels, or a regressor's predictions.
struct Outcome {
    std::vector<std::int64_t> labels;
    Doubles values;
};
struct CopyScores {
    std::vector<double> all, worst;
    std::vector<Undefined> undefined;
    py::dict responses;  // the model's responses by method, as read
    Outcome outcome;     // the clean X's, where plan.counts_flips
};
// With plan.counts_flips, the copy's changed outcomes are counted at
// flips->level of flips->counts, or, without flips (the clean X), its
// outcome is kept.
struct FlipTarget {
    py::object counts;
    std::size_t level = 0;
};
CopyScores score_copy(rt::Scope& s, const Plan& plan, const Model& m, const py::object& copy,
                      const std::vector<std::size_t>& counts, const FlipTarget* flips = nullptr);

// Labels as positions in m.labels (-1 for a label outside them).
std::vector<std::int64_t> label_codes(rt::Scope& s, const Model& m, const py::object& pred);

// Shared by the three.
py::object float_array(rt::Scope& s, const py::object& v);
std::vector<double> doubles_of(rt::Scope& s, const py::object& v);
// scikit-learn's error when a (floating) array holds NaN or inf.
void check_finite(rt::Scope& s, const py::object& a);

}  // namespace inspection
