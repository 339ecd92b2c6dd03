// ResidualPlot
