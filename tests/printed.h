// What the programs print, as the tests read it: a run over a fake caught
// in memory through the stdio stream it writes to, and text cut into its
// lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// What write(out) printed to the stream it was given.
template <class Write>
std::string printed(Write write)
{
	char* text = nullptr;
	std::size_t length = 0;
	std::FILE* out = open_memstream(&text, &length);
	write(out);
	std::fclose(out);
	std::string s(text, length);
	std::free(text);
	return s;
}

// The lines of text, each ended by eol; a last one without it is left out.
inline std::vector<std::string> lines_of(const std::string& text, const std::string& eol = "\n")
{
	std::vector<std::string> lines;
	for (std::size_t at = 0, end; (end = text.find(eol, at)) != std::string::npos; at = end + eol.size())
		lines.push_back(text.substr(at, end - at));
	return lines;
}
