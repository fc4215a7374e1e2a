%define api.pure full
%define api.prefix {probe_}
%parse-param {const char **input} {long *result}
%lex-param {const char **input}
%code provides {
int probe_sum(const char *text, long *result);
}
%code {
static int probe_lex(PROBE_STYPE *value, const char **input);
static void probe_error(const char **input, long *result, const char *message);
}
%define api.value.type {long}
%token NUMBER
%%
sum : NUMBER { *result = $1; } | sum '+' NUMBER { *result += $3; } ;
%%
static int probe_lex(PROBE_STYPE *value, const char **input) {
  while (**input == ' ') ++*input;
  if (**input >= '0' && **input <= '9') {
    *value = 0;
    while (**input >= '0' && **input <= '9') *value = *value * 10 + (*(*input)++ - '0');
    return NUMBER;
  }
  return **input ? *(*input)++ : 0;
}
static void probe_error(const char **input, long *result, const char *message) {
  (void)input; (void)result; (void)message;
}
int probe_sum(const char *text, long *result) { return probe_parse(&text, result); }
