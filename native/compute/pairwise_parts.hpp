// numpy's pairwise sum of n terms split in row blocks, exact: each block
// gives the sums of the tree's nodes that lie inside it and the terms of the
// leaves it shares with a neighbour; the caller adds the tree's other nodes
// as numpy would. Plain loops on native arrays.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace compute {

struct PairwiseParts {
    std::vector<std::size_t> lo, hi;   // nodes inside the block
    std::vector<double> sum;
    std::vector<std::size_t> leaf, at;  // pieces of shared leaves: the leaf's first row, the piece's first row
    std::vector<std::vector<double>> terms;
};

// The parts of the block of rows [a, b) of n, whose terms are t[0 .. b - a).
void pairwise_parts(const double* t, std::size_t a, std::size_t b, std::size_t n, PairwiseParts& out);

// The parts of every block, merged; total() is the pairwise sum of all n terms.
class PairwiseTotal {
public:
    explicit PairwiseTotal(std::size_t n) : n_(n) {}
    void add(const PairwiseParts& parts);
    double total() const { return node(0, n_); }

private:
    double node(std::size_t lo, std::size_t hi) const;
    std::size_t n_;
    std::map<std::pair<std::size_t, std::size_t>, double> sums_;
    std::map<std::size_t, std::vector<double>> leaves_;
};

}  // namespace compute
