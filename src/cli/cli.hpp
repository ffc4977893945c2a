#pragma once

namespace tovo::cli {

int main(int argc, char** argv);

} // namespace tovo::cli
