<?php
// querycalc's and formcalc's work in PHP, for comparison behind PHP-FPM: the
// page is picked by the last segment of SCRIPT_NAME. A decimal number, the next
// character as the operator and a second number; single-precision
// arithmetic through pack('f'), printed with %f.
const NUMBER = '/\G\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?/';

function single(float $value): float
{
	return unpack('f', pack('f', $value))[1];
}

function answer(string $text, string $message): string
{
	if (!preg_match(NUMBER, $text, $left) || strlen($left[0]) >= strlen($text)) {
		return $message;
	}
	$at = strlen($left[0]);
	$right = preg_match(NUMBER, $text, $match, 0, $at + 1) ? single((float)$match[0]) : 0.0;
	$left = single((float)$left[0]);
	switch ($text[$at]) {
	case '+':
		return sprintf('%f', single($left + $right));
	case '-':
		return sprintf('%f', single($left - $right));
	}
	return $message;
}

function form_answer(): string
{
	if (!isset($_SERVER['CONTENT_LENGTH'])) {
		return 'error1';
	}
	$length = min((int)$_SERVER['CONTENT_LENGTH'], 99);
	if ($length <= 0) {
		return '';
	}
	$line = (string)file_get_contents('php://input', false, null, 0, $length);
	$end = strpos($line, "\n");
	if ($end !== false) {
		$line = substr($line, 0, $end + 1);
	}
	return $line === '' ? 'error2' : answer($line, 'error3');
}

header('content-type: text/html');
switch (basename($_SERVER['SCRIPT_NAME'] ?? '')) {
case 'querycalc':
	echo answer($_SERVER['QUERY_STRING'] ?? '', 'error');
	break;
case 'formcalc':
	echo form_answer();
	break;
default:
	http_response_code(404);
}
