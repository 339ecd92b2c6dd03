// The report's HTML document: the summary, the conditions, one section per
// kind of figure with its reading line and the table behind it, and the
// settings. Everything is inline; the Content-Security-Policy allows the
// page's own scripts by hash and loads nothing.
#include <string>
#include <vector>

#include "report/report.hpp"

namespace report {
namespace {

using namespace pybind11::literals;

// Builds the page as one string, from the content dict and the list of figure specs. render_page
// computes the specs once, hands them to the section functions, and writes the same specs into the
// page as JSON, so a placeholder and its figure share an id. Each section walks the models, turns
// values into escaped cells, and wraps the rows in a table. Escaping happens where a value becomes
// text, through e or n; the markup helpers below insert their arguments as they are. The functions
// keep no state between calls, so a section depends only on its arguments.
std::string e(const py::handle& v) { return escape_html(v); }
// Formats first and escapes second, so whatever text format_number returns is ready to be put into
// markup.
std::string n(const py::handle& v) { return escape_html(format_number(v)); }

// Short form of has_section, which sits outside the anonymous namespace so that other files can
// call it too.
bool has(const py::dict& c, const char* section) { return has_section(c, section); }

// The repeats: "10 repeats", or each section's.
std::string repeats(const py::handle& r) {
    // A single count serves both measurements. A dict must hold both "robustness" and
    // "sensitivity", since a missing key raises KeyError here.
    if (!py::isinstance<py::dict>(r)) return n(r) + " repeats";
    return n(r["robustness"]) + " repeats (robustness), " + n(r["sensitivity"]) + " (sensitivity)";
}

// A file of the package's templates folder.
std::string asset(const char* name) {
    // Looks the file up through importlib.resources, so it is found wherever the package is
    // installed. It is read again at each call, and a missing file surfaces as a Python exception.
    py::object files = py::module_::import("importlib.resources").attr("files");
    return files("vemra.diagnoser").attr("joinpath")("templates", name).attr("read_text")("encoding"_a = "utf-8")
        .cast<std::string>();
}

// Cells go in unescaped, which lets callers pass markup; each caller must therefore run data
// through e or n first. The tag is td for body rows and th for the heading row that table builds.
std::string row(const std::vector<std::string>& cells, const char* tag = "td") {
    std::string out = "<tr>";
    for (const auto& c : cells) out += std::string("<") + tag + ">" + c + "</" + tag + ">";
    return out + "</tr>\n";
}

// The body must already be a run of complete tr elements. The order of head has to match the order
// of cells in the caller's rows, because nothing checks that their lengths agree.
std::string table(const char* cls, const std::vector<std::string>& head, const std::string& body) {
    return std::string("<table class=\"") + cls + "\"><thead>" + row(head, "th") + "</thead><tbody>\n" +
           body + "</tbody></table>\n";
}

// Both arguments are inserted as markup, so a summary taken from data would need escaping by the
// caller.
std::string details(const char* summary, const std::string& inner) {
    return std::string("<details class=\"table\"><summary>") + summary + "</summary>\n" + inner + "</details>\n";
}

// Escapes each item but not the separator. Items go through e and not n, so numbers in a list
// appear as their own text and skip format_number. An empty iterable gives an empty string.
std::string join(const py::handle& items, const char* sep = ", ") {
    std::string out;
    bool first = true;
    for (py::handle i : items) {
        if (!first) out += sep;
        out += e(i);
        first = false;
    }
    return out;
}

// Emits one empty div for each spec of the given kind, in spec order, and nothing when none
// matches. The id comes from the spec itself, which ties the div to its entry in the page's JSON;
// changing it here alone would break that link.
std::string figures_of(const py::list& specs, const char* kind) {
    std::string out;
    for (py::handle sp : specs) {
        if (!rt::eq(sp["kind"], kind)) continue;
        out += "<div class=\"figure\" id=\"" + py::str(sp["id"]).cast<std::string>() + "\" data-figure=\"" +
               kind + "\"></div>\n";
    }
    return out;
}

// Shown whatever sections were chosen, so it must not count on the robustness results being there.
// It writes the facts, then one table row for each pair of model and scorer (2 models with 3
// scorers give 6 rows), then the verdict on the conditions.
std::string summary(const py::dict& c) {
    py::dict data = c["data"];
    py::dict settings = c["settings"];
    std::string out = "<section id=\"summary\">\n<h2>Summary</h2>\n<dl class=\"facts\">\n";
    out += "<dt>Data</dt><dd class=\"shape\">" + n(data["n_samples"]) + " samples &times; " + n(data["n_columns"]) +
           " columns</dd>\n";
    // Tests that the key exists before reading it, since content without "unlabeled" would raise
    // KeyError. Unlabeled data takes precedence over the target's name, and a target of None is
    // shown as unnamed.
    out += "<dt>Target</dt><dd class=\"target\">" +
           (data.contains("unlabeled") && rt::truth(data["unlabeled"]) ? std::string("none: the scores are the agreement of each model&#39;s noisy "
                                                       "predictions with its own prediction on the clean data")
            : data["target"].is_none() ? std::string("(unnamed)") : e(data["target"])) + "</dd>\n";
    out += "<dt>Perturbed features</dt><dd class=\"features\">" + join(data["features"]) + "</dd>\n";
    out += "<dt>Scorers</dt><dd class=\"scorers\">" + join(settings["scorers"]) + "</dd>\n";
    out += "<dt>Noise levels</dt><dd>" + join(settings["noise_levels"]) + " (&times; each Gaussian feature&#39;s standard deviation; for the other kinds, the probability that a cell changes), " +
           repeats(settings["n_repeats"]) + "</dd>\n";
    out += "<dt>Random state</dt><dd class=\"random-state\">" + n(settings["random_state"]) + "</dd>\n</dl>\n";

    std::string body;
    for (py::handle m : c["models"]) {
        py::object name = m["name"];
        for (py::handle sc : settings["scorers"]) {
            // Stays None when the robustness section was left out, so the row keeps its six cells
            // and still lines up with the heading.
            py::object last = py::none();
            if (has(c, "robustness")) {
                py::list mean = c["robustness"][name][sc]["mean"];
                // Takes the entry of the last listed noise level, the one the column heading
                // names. The list must not be empty: the index would be -1 and the lookup would
                // raise IndexError.
                last = mean[py::int_(rt::length(mean) - 1)];
            }
            body += row({e(name), e(m["type"]), e(m["task"]), e(sc), n(c["baseline_scores"][name][sc]), n(last)});
        }
    }
    // The heading reads the last level from the settings while the cells read the last mean, so
    // both lists have to follow the same order of levels.
    py::list levels = settings["noise_levels"];
    out += table("models", {"model", "class", "task", "scorer", "baseline score",
                            "mean score at noise " + n(levels[py::int_(rt::length(levels) - 1)])},
                 body);
    py::list outcomes = c["conditions"];
    Py_ssize_t failed = 0;
    // Counts the outcomes that did not pass: with three outcomes of which one is false, failed is
    // 1 and the verdict reads "1 of 3 condition checks failed."
    for (py::handle o : outcomes) failed += rt::truth(o["passed"]) ? 0 : 1;
    std::string verdict;
    // The empty case comes first, because zero outcomes also means zero failures and would
    // otherwise be announced as all passed.
    if (rt::length(outcomes) == 0) {
        verdict = "<p class=\"verdict none\">No conditions were set.</p>\n";
    } else if (failed == 0) {
        verdict = "<p class=\"verdict passed\">All " + std::to_string(rt::length(outcomes)) + " condition checks passed.</p>\n";
    } else {
        verdict = "<p class=\"verdict failed\">" + std::to_string(failed) + " of " + std::to_string(rt::length(outcomes)) +
                  " condition checks failed.</p>\n";
    }
    return out + verdict + "</section>\n";
}

std::string conditions(const py::dict& c) {
    std::string out = "<section id=\"conditions\">\n<h2>Conditions</h2>\n";
    py::list outcomes = c["conditions"];
    // Returns a complete section, closing tag included, so the page stays well formed and the
    // heading is there even without conditions.
    if (rt::length(outcomes) == 0) return out + "<p class=\"empty\">No conditions were set.</p>\n</section>\n";
    std::string body;
    for (py::handle o : outcomes) {
        bool ok = rt::truth(o["passed"]);
        // Written out by hand instead of through row, because the tr and its first cell carry
        // classes that row cannot add.
        body += std::string("<tr class=\"condition ") + (ok ? "passed" : "failed") + "\"><td class=\"outcome\">" +
                (ok ? "PASS" : "FAIL") + "</td><td>" + e(o["model"]) + "</td><td>" + e(o["text"]) + "</td><td>" +
                n(o["value"]) + "</td><td>" + n(o["threshold"]) + "</td></tr>\n";
    }
    return out + table("conditions", {"outcome", "model", "condition", "value", "threshold"}, body) + "</section>\n";
}

// Needs the "robustness" key in the content, so render_page calls it only when that section is
// included. The table has one row per model, scorer and noise level, and the figures come from the
// specs of the same kind.
std::string robustness(const py::dict& c, const py::list& specs) {
    py::dict settings = c["settings"];
    std::string body;
    for (py::handle m : c["models"]) {
        py::object name = m["name"];
        for (py::handle sc : settings["scorers"]) {
            py::dict rob = c["robustness"][name][sc];
            py::list levels = settings["noise_levels"];
            for (Py_ssize_t i = 0; i < rt::length(levels); ++i) {
                py::int_ k(i);
                // Each statistic is a list indexed by the position of the noise level in the
                // settings, not by its value; k picks the matching entry from all of them.
                body += row({e(name), e(sc), n(levels[k]), n(py::list(rob["mean"])[k]), n(py::list(rob["std"])[k]),
                             n(py::list(rob["min"])[k]), n(py::list(rob["median"])[k]), n(py::list(rob["max"])[k])});
            }
        }
    }
    return "<section id=\"robustness\">\n<h2>Robustness by noise level</h2>\n"
           "<p class=\"how-to-read\">Each box holds the scores of the noisy copies at one noise level (Gaussian "
           "noise of that many standard deviations added to every perturbed feature); the dotted line joins the "
           "medians. A flat line is a robust model; a steep fall is a fragile one. Click a legend entry to hide "
           "a model.</p>\n" +
           figures_of(specs, "robustness") +
           details("Table: scores by noise level",
                   table("robustness", {"model", "scorer", "noise level", "mean", "std", "min", "median", "max"}, body)) +
           "</section>\n";
}

// Reads the same per-scorer dict as robustness, where the worst-sample scores are stored next to
// the overall ones, so it depends on the same section being included.
std::string worst(const py::dict& c, const py::list& specs) {
    py::dict settings = c["settings"];
    py::list levels = settings["noise_levels"];
    py::list fractions = settings["worst_fractions"];
    std::string body;
    for (py::handle m : c["models"]) {
        py::object name = m["name"];
        for (py::handle sc : settings["scorers"]) {
            py::dict rob = c["robustness"][name][sc];
            for (Py_ssize_t i = 0; i < rt::length(levels); ++i) {
                for (Py_ssize_t j = 0; j < rt::length(fractions); ++j) {
                    py::int_ a(i), b(j);
                    // These statistics are nested lists: the outer index is the noise level, the
                    // inner one the fraction. With 3 levels and 4 fractions, each model and scorer
                    // gets 12 rows, the fraction changing fastest.
                    body += row({e(name), e(sc), n(levels[a]), n(fractions[b]),
                                 n(py::list(py::list(rob["worst_mean"])[a])[b]),
                                 n(py::list(py::list(rob["worst_median"])[a])[b]),
                                 n(py::list(py::list(rob["worst_min"])[a])[b]),
                                 n(py::list(py::list(rob["worst_max"])[a])[b])});
                }
            }
        }
    }
    return "<section id=\"worst\">\n<h2>Worst-sample performance</h2>\n"
           "<p class=\"how-to-read\">The score on the worst-served fraction of samples (ranked by their loss), "
           "median over the repeats with bars from the smallest to the largest. At fraction 1 it is the score on "
           "all samples; the lower the curve on the left, the worse the model serves its hardest cases. The first "
           "and the last noise level are shown; the legend shows the others.</p>\n" +
           figures_of(specs, "worst") +
           details("Table: scores on the worst fractions",
                   table("worst", {"model", "scorer", "noise level", "worst fraction", "mean", "median", "min", "max"},
                         body)) +
           "</section>\n";
}

// How many rows the sensitivity ranked the features on, of how many.
std::string rows_used(const py::dict& c) {
    py::dict settings = c["settings"];
    // Adds nothing to the reading line when the number of rows is absent or None. The other
    // results begin with a space, because the caller appends them directly after a full stop.
    if (!settings.contains("sensitivity_rows") || settings["sensitivity_rows"].is_none()) return "";
    py::object used = settings["sensitivity_rows"], all = c["data"]["n_samples"];
    if (rt::eq(used, all)) return " Ranked on all " + n(all) + " rows.";
    // The presence of "residual_rows" is the signal that the residuals were computed on a sample,
    // and it decides which closing clause is true for the other sections.
    const bool sampled = settings.contains("residual_rows");
    return " Ranked on " + n(used) + " of the " + n(all) + " rows, drawn at random with the report's random_state; " +
           (sampled ? "the residuals use the same rows, the curve and the worst fractions every row."
                    : "the other sections use every row.");
}

// How many rows the residuals were summarised on (a Dask X: a sample gathered once).
std::string residual_rows(const py::dict& c) {
    py::dict settings = c["settings"];
    // The key is present only when the residuals were summarised on gathered rows; otherwise the
    // sentence is left out. Like rows_used, the text starts with a space to follow the previous
    // sentence.
    if (!settings.contains("residual_rows")) return "";
    py::object used = settings["residual_rows"], all = c["data"]["n_samples"];
    if (rt::eq(used, all)) return " Summarised on all " + n(all) + " rows, gathered from the Dask X once.";
    return " Summarised on " + n(used) + " of the " + n(all) + " rows, drawn at random with the report's "
           "random_state and gathered from the Dask X once.";
}

std::string sensitivity(const py::dict& c, const py::list& specs) {
    std::string body;
    // Starts as a null handle, not as Python's None, so that the test after the loops can tell
    // whether any block was read.
    py::object level;
    for (py::handle m : c["models"]) {
        py::object name = m["name"];
        for (auto item : py::reinterpret_borrow<py::dict>(c["sensitivity"][name])) {
            py::dict b = py::reinterpret_borrow<py::dict>(item.second);
            // Overwritten by each block, so the reading line quotes the level of the last one.
            // That sentence holds for the whole table only while all blocks share one level.
            level = b["noise_level"];
            py::list features = b["feature_names"];
            // Blocks without a list of kinds are labelled gaussian for every feature; with a list,
            // its entries must line up with the feature names.
            bool kinds = b.contains("noise_kinds");
            for (Py_ssize_t j = 0; j < rt::length(features); ++j) {
                py::int_ k(j);
                body += row({e(name), e(item.first), e(features[k]),
                             kinds ? e(py::list(b["noise_kinds"])[k]) : std::string("gaussian"),
                             n(py::list(b["importances_mean"])[k]), n(py::list(b["importances_std"])[k])});
            }
        }
    }
    std::string at = level ? n(level) : std::string("n/a");
    return "<section id=\"sensitivity\">\n<h2>Sensitivity by feature</h2>\n"
           "<p class=\"how-to-read\">The drop of the score when only that feature gets noise of level " + at +
           ", one box per feature over the repeats, the most sensitive feature on top; each feature is named with "
           "its kind of noise. For a gaussian feature the level is in standard deviations; for a swap, missing "
           "values or resampling it is the probability that a cell changes. A feature near zero barely matters "
           "to the model under noise." + rows_used(c) + "</p>\n" +
           figures_of(specs, "sensitivity") +
           details("Table: sensitivity by feature",
                   table("sensitivity", {"model", "scorer", "feature", "noise kind", "mean drop", "std"}, body)) +
           "</section>\n";
}

// Rows come from four nested levels: model, panel (what the residuals are plotted against), group
// and bin. The kind of residual is collected per model on the way and shown as a list above the
// figures.
std::string residuals(const py::dict& c, const py::list& specs) {
    std::string body, kinds;
    for (py::handle m : c["models"]) {
        py::object name = m["name"];
        py::dict res = c["residuals"][name];
        kinds += "<li>" + e(name) + ": " + e(res["kind"]) + "</li>\n";
        for (py::handle panel : res["panels"]) {
            const bool categorical = rt::truth(panel["categorical"]);
            for (py::handle g : panel["groups"]) {
                py::dict bins = g["bins"];
                py::list x = bins["x"];
                // The length of x sets the number of bins; the counts and quantiles are read at
                // the same position, so those lists must be at least as long.
                for (Py_ssize_t i = 0; i < rt::length(x); ++i) {
                    py::int_ k(i);
                    // A category fills the bin's two bounds.
                    const std::string from = categorical ? e(x[k]) : n(py::list(bins["lo"])[k]);
                    // Empty for a category, since its name already stands in the "from" column;
                    // the cell is still needed to keep the row at eleven columns.
                    const std::string to = categorical ? std::string() : n(py::list(bins["hi"])[k]);
                    body += row({e(name), e(panel["label"]), e(g["label"]), from, to,
                                 n(py::list(bins["count"])[k]), n(py::list(bins["q10"])[k]),
                                 n(py::list(bins["q25"])[k]), n(py::list(bins["q50"])[k]), n(py::list(bins["q75"])[k]),
                                 n(py::list(bins["q90"])[k])});
                }
            }
        }
    }
    return "<section id=\"residuals\">\n<h2>Residuals</h2>\n"
           "<p class=\"how-to-read\">Residuals against the prediction and against the most sensitive features. "
           "The points are a random sample; the diamonds are the median of each bin of all samples with its "
           "25&ndash;75 % range; the line is a LOWESS trend. A trend away from zero shows where the model is "
           "biased; classifiers are split by true class. Against a feature whose values are not numbers, a box per "
           "category gives the median, the 25&ndash;75 % range and the 10&ndash;90 % whiskers (at most 20 boxes: "
           "the most frequent categories, the rest together, the missing values)." + residual_rows(c) + "</p>\n<ul class=\"residual-kinds\">\n" + kinds + "</ul>\n" +
           figures_of(specs, "residuals") +
           details("Table: residual quantiles by bin",
                   table("residuals", {"model", "against", "group", "from", "to", "count", "10 %", "25 %", "median", "75 %", "90 %"},
                         body)) +
           "</section>\n";
}

// Lists every setting and also builds a report() call from them, so a new setting in the dict
// shows up in the table by itself but reaches the call only if it is added there.
std::string settings(const py::dict& c) {
    py::dict st = c["settings"];
    std::string body;
    for (auto item : st) {
        // The versions are a nested dict; they are held back here and get a row each after the
        // other settings.
        if (rt::eq(item.first, "versions")) continue;
        py::object v = py::reinterpret_borrow<py::object>(item.second);
        // Picks the text by type. Containers, strings and None are handled before the last branch
        // because only what remains goes to format_number; a dict is shown as its Python repr.
        std::string text = py::isinstance<py::list>(v) ? join(v)
                           : py::isinstance<py::dict>(v) ? e(py::repr(v))
                           : py::isinstance<py::str>(v) ? e(v)
                                                        : (v.is_none() ? "None" : n(v));
        body += row({e(item.first), text});
    }
    for (auto item : py::reinterpret_borrow<py::dict>(st["versions"])) {
        body += row({e(item.first), e(item.second)});
    }
    const bool unlabeled = c["data"].contains("unlabeled") && rt::truth(c["data"]["unlabeled"]);
    // A kind of None counts as not set, so the argument is left out of the call instead of being
    // printed as noise_kind=None.
    const bool kinds = st.contains("noise_kind") && !st["noise_kind"].is_none();
    // Values are printed with repr so that they read as Python literals, strings with their
    // quotes, and are then escaped for the HTML. The levels become a tuple first: [0.1, 0.2] is
    // shown as (0.1, 0.2). Unlabeled data prints None for both y and scoring.
    std::string call = std::string("report(estimator, X, ") + (unlabeled ? "None" : "y") + ", features=" + e(py::repr(st["features"])) +
                       (kinds ? ", noise_kind=" + e(py::repr(st["noise_kind"])) : std::string()) +
                       ", noise_levels=" + e(py::repr(py::tuple(st["noise_levels"]))) +
                       ", n_repeats=" + e(py::repr(st["n_repeats"])) + ", scoring=" +
                       (unlabeled ? std::string("None") : e(py::repr(st["scorers"]))) + ", random_state=" + e(py::repr(st["random_state"])) +
                       (st.contains("sections") ? ", sections=" + e(py::repr(st["sections"])) : std::string()) + ")";
    return "<section id=\"settings\">\n<h2>Settings</h2>\n"
           "<p class=\"how-to-read\">Run again with the same models, data and these settings to reproduce every "
           "number:</p>\n<pre class=\"call\"><code>" + call + "</code></pre>\n" +
           table("settings", {"setting", "value"}, body) + "</section>\n";
}

}  // namespace

// These three wrappers give other files, such as the flips section, the same markup as the tables
// here. The rule on escaping passes on to their callers.
std::string html_row(const std::vector<std::string>& cells) { return row(cells); }
std::string html_table(const char* cls, const std::vector<std::string>& head, const std::string& body) {
    return table(cls, head, body);
}
std::string html_details(const char* summary, const std::string& inner) { return details(summary, inner); }

bool has_section(const py::dict& content, const char* section) {
    py::dict settings = content["settings"];
    // Without a "sections" setting every section counts as included. With one, only the listed
    // names do, so an empty list switches off all the optional sections.
    return !settings.contains("sections") || py::list(settings["sections"]).contains(section);
}

std::string render_page(rt::Scope& s, const py::dict& content) {
    // Computed once and shared by the sections and the JSON block, so that the ids of the
    // placeholders and of the figures agree.
    py::list specs = figure_specs(s, content);
    std::string plotly = py::module_::import("plotly.offline").attr("get_plotlyjs")().cast<std::string>();
    // An inline script ends at the first "</script"; plotly's own bundle holds none.
    for (std::string::size_type at = plotly.find("</"); at != std::string::npos; at = plotly.find("</", at + 2)) {
        // Near the end of the bundle the piece can be shorter than six characters, which simply
        // fails the comparison. The lowercase copy is used because HTML matches tag names without
        // regard to case.
        std::string next = plotly.substr(at + 2, 6);
        for (auto& ch : next) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Inside a JavaScript string "<\/" means the same as "</", so the code keeps its meaning.
        // The search then resumes at at + 2, past the "<", and cannot find the same spot again.
        if (next == "script") plotly.replace(at, 2, "<\\/");
    }
    std::string renderer = asset("report.js");
    std::string css = asset("report.css");
    // The hashes must be taken after the replacement above, since a browser compares them with the
    // exact text of each script element. The style element needs 'unsafe-inline'. base-uri and
    // form-action are spelled out because they do not fall back to default-src.
    std::string csp = "default-src 'none'; script-src " + csp_hash(plotly) + " " + csp_hash(renderer) +
                      "; style-src 'unsafe-inline'; img-src data:; font-src data:; base-uri 'none'; form-action 'none'";
    // Already escaped, and used for both the title element and the heading; escaping it again
    // would show the entities as text.
    std::string title = e(content["title"]);
    std::string html;
    // The plotly bundle makes up the bulk of the page, so its size plus an allowance for the rest
    // avoids repeated copying as the string grows. It is no limit: the string still grows past it.
    html.reserve(plotly.size() + 200000);
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Comes before the style and the scripts, because a policy in a meta element governs only what
    // follows it.
    html += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + csp + "\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + title + "</title>\n<style>\n" + css + "</style>\n</head>\n<body>\n";
    html += "<header><h1 id=\"title\">" + title + "</h1>\n<p class=\"generated\">Made with vemra.diagnoser " +
            e(content["settings"]["versions"]["vemra-diagnoser"]) + "</p></header>\n<main>\n";
    html += summary(content);
    html += conditions(content);
    // The worst-sample section shares this condition because its numbers live in the robustness
    // results. The flips section below has a further check of its own and returns an empty string
    // when the content has no "flips".
    if (has(content, "robustness")) html += robustness(content, specs) + worst(content, specs);
    if (has(content, "robustness")) html += flips_section(content, specs);
    if (has(content, "sensitivity")) html += sensitivity(content, specs);
    if (has(content, "residuals")) html += residuals(content, specs);
    html += settings(content);
    // A script element of type application/json is data that the browser does not run, so it needs
    // no hash in the policy.
    html += "</main>\n<script type=\"application/json\" id=\"report-figures\">" + script_json(s, specs) +
            "</script>\n";
    // Inline scripts run in document order, so the placeholders, the JSON and plotly are all in
    // place before the renderer starts. No newline may be added between the tags and the script
    // text, or the hashes would no longer match.
    html += "<script>" + plotly + "</script>\n";
    html += "<script>" + renderer + "</script>\n</body>\n</html>\n";
    return html;
}

}  // namespace report
