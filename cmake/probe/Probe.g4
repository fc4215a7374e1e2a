grammar Probe;
sum : NUMBER ('+' NUMBER)* EOF ;
NUMBER : [0-9]+ ;
SPACE : [ \t]+ -> skip ;
