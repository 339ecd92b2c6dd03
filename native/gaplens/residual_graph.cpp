// ResidualGraph
