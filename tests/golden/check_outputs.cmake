# Runs llm-metrics on the bundled sets and compares the SHA-256 of each output with the one
# committed in tests/data/golden_outputs/, which was taken before the metric-runner
# restructuring and retaken only when results began to name their scorer ("scorer" after the
# metric's keys, and in a part; every other byte stayed as it was) and when the default
# entailment scorer became builtin-v2 and then builtin-v1 again: every byte the tool writes
# must stay as it is. The default's outputs are those of --nli-model builtin-v1 (the *_v1
# cases), byte for byte as before builtin-v2; builtin-v2's, of the days it was the default,
# keep their hashes under *_v2, run with --nli-model builtin-v2.
#
#   cmake -DTOOL=build/bin/llm-metrics -DSOURCE_DIR=. -DWORK_DIR=build/golden
#         [-DUPDATE=ON] -P tests/golden/check_outputs.cmake
#
# UPDATE=ON rewrites the expected hashes (only for a change of output that is meant).
foreach(var TOOL SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_outputs.cmake needs -D${var}=...")
  endif()
endforeach()
set(golden "${SOURCE_DIR}/tests/data/golden_outputs")
set(eval "${SOURCE_DIR}/data/eval")
set(examples "${SOURCE_DIR}/examples")
file(MAKE_DIRECTORY "${WORK_DIR}")

# name|argument|argument|... (a list inside a list, hence the bars). Record and row scoring of the FRANK set, BLANC over the
# DailyNews set, and the bundled examples; --jobs and --shard/merge must not change a byte.
set(cases
  "faithfulness_frank_record|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_record_config.json|--jobs|3"
  "faithfulness_frank_row|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_row_config.json|--jobs|3"
  "faithfulness_frank_summary|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_summary_config.json"
  "blanc_dailynews|blanc|--input|${eval}/dailynews_300.csv|--document-column|document|--summary-column|summary|--record-level|--jobs|3"
  "blanc_dailynews_summary|blanc|--input|${eval}/dailynews_300.csv|--document-column|document|--summary-column|summary"
  "faithfulness_examples|faithfulness|--input|${examples}/rag.csv|--config|${examples}/rag_config.json"
  "blanc_examples|blanc|--input|${examples}/summaries.csv|--document-column|document|--summary-column|summary|--record-level"
  "faithfulness_frank_shard2|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_row_config.json|--shard|2/3"
  "faithfulness_frank_record_v1|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_record_config.json|--nli-model|builtin-v1|--jobs|3"
  "faithfulness_frank_row_v1|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_row_config.json|--nli-model|builtin-v1|--jobs|3"
  "faithfulness_frank_summary_v1|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_summary_config.json|--nli-model|builtin-v1"
  "faithfulness_examples_v1|faithfulness|--input|${examples}/rag.csv|--config|${examples}/rag_config.json|--nli-model|builtin-v1"
  "faithfulness_frank_record_v2|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_record_config.json|--nli-model|builtin-v2|--jobs|3"
  "faithfulness_frank_row_v2|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_row_config.json|--nli-model|builtin-v2|--jobs|3"
  "faithfulness_frank_summary_v2|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_summary_config.json|--nli-model|builtin-v2"
  "faithfulness_examples_v2|faithfulness|--input|${examples}/rag.csv|--config|${examples}/rag_config.json|--nli-model|builtin-v2"
  "faithfulness_frank_shard2_v2|faithfulness|--input|${eval}/frank_valid.csv|--config|${golden}/frank_row_config.json|--nli-model|builtin-v2|--shard|2/3"
)

set(failures "")

# Compares the hash of `out` with the one in `expected_file` (or, with UPDATE, writes it there),
# a mismatch added to `failures` as "<name>: <what> has SHA-256 ...".
function(check_hash name what out expected_file)
  file(SHA256 "${out}" got)
  if(UPDATE)
    file(WRITE "${expected_file}" "${got}\n")
    return()
  endif()
  if(NOT EXISTS "${expected_file}")
    list(APPEND failures "${name}: no expected hash ${expected_file}")
  else()
    file(STRINGS "${expected_file}" want LIMIT_COUNT 1)
    if(NOT got STREQUAL want)
      list(APPEND failures "${name}: ${what} has SHA-256 ${got}, expected ${want}")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" args "${case}")
  list(POP_FRONT args name)
  set(out "${WORK_DIR}/${name}.json")
  execute_process(COMMAND "${TOOL}" ${args} --progress never --output "${out}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${name}: exit ${rc}: ${err}")
    continue()
  endif()
  check_hash("${name}" "output ${out}" "${out}" "${golden}/${name}.sha256")
endforeach()
# The other outputs, byte for byte as they were when they were written from the whole result in
# memory (before they were streamed from the records on disk): --format csv and jsonl, the
# sentence tables, the report and a calibration's probabilities. Run from the source folder
# with relative inputs, since a report names its input; @OUT@ is the case's prefix in WORK_DIR
# and every file it names has its hash in <name><suffix>.sha256 (faithfulness_frank_csv.csv.sha256).
# @MAP@ is a calibration map fitted on FRANK's row-mode scores first.
set(frank "data/eval/frank_valid.csv")
set(configs "tests/data/golden_outputs")
set(map "${WORK_DIR}/frank_row_map.json")
execute_process(COMMAND "${TOOL}" evaluate faithfulness --input ${frank} --label-column label
    --context-column context --mode row --scores-out "${WORK_DIR}/frank_row_scores.jsonl"
    --output "${WORK_DIR}/frank_row_evaluation.json" --progress never
  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  execute_process(COMMAND "${TOOL}" calibrate --scores "${WORK_DIR}/frank_row_scores.jsonl"
      --label-column label --output "${map}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
endif()
if(NOT rc EQUAL 0)
  list(APPEND failures "calibration map: exit ${rc}: ${err}")
endif()
set(output_cases
  "faithfulness_frank_csv|faithfulness|--input|${frank}|--config|${configs}/frank_record_config.json|--jobs|3|--format|csv|--output|@OUT@.csv|--sentences|@OUT@.sentences.csv|--report|@OUT@.report.html"
  "faithfulness_frank_csv_v2|faithfulness|--input|${frank}|--config|${configs}/frank_record_config.json|--nli-model|builtin-v2|--jobs|3|--format|csv|--output|@OUT@.csv|--sentences|@OUT@.sentences.csv|--report|@OUT@.report.html"
  "faithfulness_frank_row_jsonl|faithfulness|--input|${frank}|--config|${configs}/frank_row_config.json|--jobs|3|--format|jsonl|--output|@OUT@.jsonl|--sentences|@OUT@.sentences.jsonl|--report|@OUT@.report.html"
  "faithfulness_frank_summary_csv|faithfulness|--input|${frank}|--config|${configs}/frank_summary_config.json|--format|csv|--output|@OUT@.csv|--report|@OUT@.report.html"
  "faithfulness_frank_calibrated_csv|faithfulness|--input|${frank}|--context-column|context|--mode|row|--record-level|--calibration|@MAP@|--jobs|3|--format|csv|--output|@OUT@.csv|--sentences|@OUT@.sentences.csv|--report|@OUT@.report.html"
  "faithfulness_frank_calibrated_json|faithfulness|--input|${frank}|--context-column|context|--mode|row|--record-level|--calibration|@MAP@|--output|@OUT@.json"
  "faithfulness_frank_calibrated_jsonl|faithfulness|--input|${frank}|--context-column|context|--mode|row|--calibration|@MAP@|--format|jsonl|--output|@OUT@.jsonl"
  "blanc_dailynews_csv|blanc|--input|data/eval/dailynews_300.csv|--document-column|document|--summary-column|summary|--record-level|--jobs|3|--format|csv|--output|@OUT@.csv"
)
foreach(case IN LISTS output_cases)
  string(REPLACE "|" ";" args "${case}")
  list(POP_FRONT args name)
  set(prefix "${WORK_DIR}/${name}")
  list(TRANSFORM args REPLACE "@OUT@" "${prefix}")
  list(TRANSFORM args REPLACE "@MAP@" "${map}")
  set(written "")
  foreach(arg IN LISTS args)
    if(arg MATCHES "^${prefix}(.+)$")
      list(APPEND written "${CMAKE_MATCH_1}")
      file(REMOVE "${arg}")
    endif()
  endforeach()
  execute_process(COMMAND "${TOOL}" ${args} --progress never
    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${name}: exit ${rc}: ${err}")
    continue()
  endif()
  foreach(suffix IN LISTS written)
    set(out "${prefix}${suffix}")
    if(NOT EXISTS "${out}")
      list(APPEND failures "${name}: wrote no ${out}")
      continue()
    endif()
    check_hash("${name}" "${out}" "${out}" "${golden}/${name}${suffix}.sha256")
  endforeach()
endforeach()

if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "outputs differ from the committed ones:\n  ${text}")
endif()
