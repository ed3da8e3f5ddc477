// The score command: results files of use scored against the measured values
// of their inputs (tasks/Scores.h, tasks/ScoreFiles.h), the report printed.
#include "Score.h"

#include <cstdio>
#include <string>
#include <vector>

#include "Args.h"
#include "Input.h"
#include "ScoreFiles.h"
#include "Scores.h"
#include "input/RecordSource.h"
#include "output/ResultWriter.h"

int ScoreCommand(const std::vector<std::string> &args) {
  static const char kUsage[] =
      "usage: orvane score RESULTS INPUT.sdf [RESULTS INPUT.sdf ...] [--keyword K] [--svg FILE] [--title T]";
  // RESULTS: any results file of use (.xls .tsv .csv .sdf .json .jsonl, maybe
  // + .gz); INPUT: any input format with measured values, read as the use
  // run that wrote RESULTS read it (the input options of use).
  std::string keyword = "LOGKOW", svg, title = "Estimated against measured log Kow";
  InputArgs how;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "-h" || a == "--help") {
      printf("%s\n"
             "                    [--format F] [--smiles-column NAME] [--name-column NAME]\n\n"
             "Scores results tables against the measured values (data item K, default\n"
             "LOGKOW) of their SD files: coverage, RMSE, MAE and R2 overall and for database,\n"
             "local and global values; --svg also writes a scatter plot of estimated against\n"
             "measured log Kow. A table INPUT (CSV, TSV, a SMILES list) is read as the use run\n"
             "that wrote RESULTS read it: give score the same input options, and each row's name\n"
             "is checked against its own record's.\n"
             "  --format sdf|smi|csv|tsv   the format of every INPUT, whatever its name says\n"
             "  --smiles-column NAME       the SMILES column (default: the first named smiles)\n"
             "  --name-column NAME         the name column (default: the first named name or id)\n"
             "  --keyword K                the SD data item or table column of measured values\n"
             "Exit status 0 on success, 1 on failure, 2 for a wrong argument.\n",
             kUsage);
      return kExitOk;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--keyword" || a == "--svg" || a == "--title" || a == "--format" || a == "--smiles-column" ||
        a == "--name-column") {
      if (i + 1 >= args.size()) {
        fprintf(stderr, "orvane: %s needs a value\n", a.c_str());
        return kExitUsage;
      }
      const std::string &v = args[++i];
      if (a == "--keyword")
        keyword = v;
      else if (a == "--svg")
        svg = v;
      else if (a == "--title")
        title = v;
      else if (a == "--format")
        how.format = v;
      else
        (a == "--smiles-column" ? how.smilesColumn : how.nameColumn) = v;
    } else if (a.compare(0, 2, "--") == 0) {
      fprintf(stderr, "orvane: unknown option %s\n", a.c_str());
      return kExitUsage;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() || files.size() % 2 != 0) {
    fprintf(stderr, "orvane: %s\n", kUsage);
    return kExitUsage;
  }
  if (keyword.empty()) {
    fprintf(stderr, "orvane: --keyword needs a value\n");
    return kExitUsage;
  }
  if (!how.format.empty() && InputFormatOf("", how) == kFormatAuto) {
    fprintf(stderr, "orvane: --format must be sdf, smi, csv or tsv\n");
    return kExitUsage;
  }
  // The input library keeps column names of up to kColumnNameLen - 1 bytes.
  if (how.smilesColumn.size() >= kColumnNameLen || how.nameColumn.size() >= kColumnNameLen) {
    fprintf(stderr, "orvane: a column name has at most %d bytes\n", kColumnNameLen - 1);
    return kExitUsage;
  }
  Tally t;
  std::string error;
  for (size_t i = 0; i < files.size(); i += 2) {
    // A table of an SD file is read as it always was; any other pair by the
    // readers of every format, which name the rows left out.
    OutputChoice choice;
    std::string ignored;
    OutputFormatOf("", files[i], &choice, &ignored);
    const std::string &input = files[i + 1];
    const bool plainSd = InputFormatOf(input, how) == kFormatSDF && FormatFromName(input.c_str()) == kFormatSDF &&
                         !(input.size() > 3 && input.compare(input.size() - 3, 3, ".gz") == 0);
    // (A compressed table goes to the readers of every format, which unpack it.)
    if (choice.format == OutputFormat::kTable && !choice.gz && plainSd) {
      if (!AddTable(&t, files[i], input, keyword, &error)) {
        fprintf(stderr, "orvane: %s\n", error.c_str());
        return kExitFailed;
      }
      continue;
    }
    std::vector<long> unmeasured;
    const long before = t.estimated;
    if (!AddAnyResults(&t, files[i], input, keyword, &error, &unmeasured, how)) {
      fprintf(stderr, "orvane: %s\n", error.c_str());
      return kExitFailed;
    }
    if (!unmeasured.empty() && static_cast<long>(unmeasured.size()) == t.estimated - before) {
      fprintf(stderr, "orvane: no record of %s has a measured value %s (--keyword names the %s)\n", input.c_str(),
              keyword.c_str(), plainSd || InputFormatOf(input, how) == kFormatSDF ? "data item" : "column");
      return kExitFailed;
    }
    if (!unmeasured.empty()) {
      std::string list;
      for (size_t k = 0; k < unmeasured.size() && k < 10; k++) list += (k ? ", " : "") + std::to_string(unmeasured[k]);
      if (unmeasured.size() > 10) list += ", ...";
      fprintf(stderr, "orvane: %zu estimated rows of %s have no measured value %s in %s and are left out: entries %s\n",
              unmeasured.size(), files[i].c_str(), keyword.c_str(), input.c_str(), list.c_str());
    }
  }
  WriteReport(t, stdout);
  fflush(stdout);
  if (!svg.empty() && !WriteSvg(t, svg, title)) {
    fprintf(stderr, "orvane: can't read or write %s\n", svg.c_str());
    return kExitFailed;
  }
  return kExitOk;
}
