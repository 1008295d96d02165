#!/usr/bin/perl
# Runs a program as help2man would, and hands its --help on the way a man page needs it: every
# option with a description (from "option-help: OPTION: TEXT" lines at the top of the program's
# help2man include file, for options whose --help line has none), the parser's "Excludes:" and
# "Needs:" notes moved from the option's name into its description, names separated by ", ".
# The program's own --help is left as the parser writes it.
#   man_help.pl PROGRAM INCLUDE_FILE ARGUMENTS...
use strict;
use warnings;

my ($program, $include, @arguments) = @ARGV;
my %described;
if ($include ne '' && open(my $in, '<', $include)) {
  while (<$in>) {
    last if /^[\[\/]/;
    $described{$1} = $2 if /^option-help:\s*(\S+?):\s*(.*?)\s*$/;
  }
  close $in;
}

open(my $run, '-|', $program, @arguments) or die "cannot run $program: $!\n";
my @lines = <$run>;
close $run;
my $status = $? >> 8;
if (!@arguments || $arguments[0] ne '--help') {
  print @lines;
  exit $status;
}

sub entry {
  my ($names, $description) = @_;
  my @notes;
  if ($names =~ s/ ((?:Excludes|Needs): .*)$//) {
    my $text = $1;
    while ($text =~ /(Excludes|Needs): ((?:-\S+ ?)+)/g) {
      my ($kind, $options) = ($1, join(', ', split(' ', $2)));
      push @notes, $kind eq 'Excludes' ? "not with $options" : "only with $options";
    }
  }
  $names =~ s/^(\S+)/join(', ', split(',', $1))/e;
  if ($description eq '') {
    foreach my $name ($names =~ /(-[-\w]+)/g) {
      if (exists $described{$name}) { $description = $described{$name}; last; }
    }
  }
  $description .= ($description eq '' ? '' : ' ') . '(' . join('; ', @notes) . ')' if @notes;
  return sprintf("  %-44s  %s\n", $names, $description);
}

my $in_options = 0;
my ($names, $description);
foreach my $line (@lines) {
  if ($in_options && defined $names && $line =~ /^ {3,}(\S.*?)\s*$/) {
    $description .= ($description eq '' ? '' : ' ') . $1;
    next;
  }
  if (defined $names) {
    print entry($names, $description);
    undef $names;
  }
  if ($line =~ /^(Options|Positionals):\s*$/) {
    $in_options = 1;
  } elsif ($line =~ /^\S/) {
    $in_options = 0;
  }
  if ($in_options && $line =~ /^  (-\S.*?)(?: {2,}(\S.*?))?\s*$/) {
    ($names, $description) = ($1, $2 // '');
    next;
  }
  print $line;
}
print entry($names, $description) if defined $names;
exit $status;
